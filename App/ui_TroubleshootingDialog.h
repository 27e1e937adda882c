// Ui_TroubleshootingDialog: the troubleshooting dialog's form, written in the manner of Qt's
// user-interface compiler: a bold heading, the help text and an OK button, 380 pixels wide.
// The members only point: Qt's parent tree owns everything. User-interface thread only.
#pragma once

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>
#include <QtWidgets/QDialog>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace Vantrell {
namespace Pelloro {

// The form sets no initial pointer values, so nothing may read the members before setupUi has run.
class Ui_TroubleshootingDialog
{
public:
    QVBoxLayout* verticalLayout;
    QLabel* label;
    QLabel* label_2;
    QDialogButtonBox* buttonBox;

    void setupUi(QDialog* TroubleshootingDialog)
    {
        // A name the caller has already given the dialog is kept.
        if (TroubleshootingDialog->objectName().isEmpty())
            TroubleshootingDialog->setObjectName(QString::fromUtf8("TroubleshootingDialog"));
        TroubleshootingDialog->resize(380, 320);
        TroubleshootingDialog->setMinimumSize(QSize(380, 0));
        // 16777215 is Qt's QWIDGETSIZE_MAX, meaning no limit. With minimum and maximum width both
        // 380, the user can change the height alone.
        TroubleshootingDialog->setMaximumSize(QSize(380, 16777215));
        // The QDialog selector keeps the white background from being set on the labels and the
        // button box.
        TroubleshootingDialog->setStyleSheet(QString::fromUtf8("QDialog { background-color: white; }"));
        // Makes show() modal too; exec() would be modal without it.
        TroubleshootingDialog->setModal(true);
        verticalLayout = new QVBoxLayout(TroubleshootingDialog);
        verticalLayout->setSpacing(14);
        verticalLayout->setObjectName(QString::fromUtf8("verticalLayout"));
        verticalLayout->setContentsMargins(16, 16, 16, 16);
        label = new QLabel(TroubleshootingDialog);
        label->setObjectName(QString::fromUtf8("label"));
        label->setStyleSheet(QString::fromUtf8("font-weight:bold"));

        verticalLayout->addWidget(label);

        label_2 = new QLabel(TroubleshootingDialog);
        label_2->setObjectName(QString::fromUtf8("label_2"));
        QSizePolicy sizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        sizePolicy.setHorizontalStretch(0);
        sizePolicy.setVerticalStretch(0);
        // setSizePolicy replaces the whole policy, so the label's present height-for-width flag is
        // carried over first.
        sizePolicy.setHeightForWidth(label_2->sizePolicy().hasHeightForWidth());
        label_2->setSizePolicy(sizePolicy);
        label_2->setTextFormat(Qt::RichText);
        label_2->setWordWrap(true);
        label_2->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::TextSelectableByMouse);

        verticalLayout->addWidget(label_2);

        buttonBox = new QDialogButtonBox(TroubleshootingDialog);
        buttonBox->setObjectName(QString::fromUtf8("buttonBox"));
        buttonBox->setOrientation(Qt::Horizontal);
        buttonBox->setStandardButtons(QDialogButtonBox::Ok);
        buttonBox->setCenterButtons(false);

        verticalLayout->addWidget(buttonBox);

        // Has to follow the creation of both labels, because it writes through their pointers.
        retranslateUi(TroubleshootingDialog);
        // The OK button has the accept role, so a click makes the box emit accepted() and closes
        // the dialog as accepted. These text-based connections are checked at run time: a misspelt
        // name still compiles and gives just a warning.
        QObject::connect(buttonBox, SIGNAL(accepted()), TroubleshootingDialog, SLOT(accept()));
        QObject::connect(buttonBox, SIGNAL(rejected()), TroubleshootingDialog, SLOT(reject()));

        // Looks up children by object name to match slots such as on_buttonBox_clicked, so it runs
        // after the names are set.
        QMetaObject::connectSlotsByName(TroubleshootingDialog);
    }

    // Creates nothing, so it can be called again when the language changes. A text without a
    // translation comes back as its source string.
    void retranslateUi(QDialog* TroubleshootingDialog)
    {
        TroubleshootingDialog->setWindowTitle(QCoreApplication::translate("TroubleshootingDialog", "Dialog", nullptr));
        label->setText(QCoreApplication::translate("TroubleshootingDialog", "Troubleshooting", nullptr));
        // The whole source string is the key to its translation: changing even one line break here
        // detaches existing translations.
        label_2->setText(QCoreApplication::translate(
            "TroubleshootingDialog",
            "<html>\n"
            "<head/>\n"
            "<body>\n"
            "<style>\n"
            "p.indent { margin-left: 10px; }\n"
            "</style>\n"
            "<p>Sometimes AirPlay and GoogleCast devices can be acting up. Here are few things to try: </p>\n"
            "<p class=\"indent\">Make sure that device is connected to same wireless network as your computer. </p>\n"
            "<p class=\"indent\">Tip for ChromeCast if you have dual band router: You'll usually get best performance "
            "when your computer is on 5.4Ghz network, even though ChromeCast only supports 2.4Ghz WiFi.</p>\n"
            "<p class=\"indent\">If sleeping, wake up Apple TV using the remote. Sometimes Apple TV doesn't wake up on "
            "network request. </p>\n"
            "<p class=\"indent\">Restart Apple TV and if that makes no difference, restart the router as well.</p>\n"
            "</body>\n"
            "</html>",
            nullptr));
    }
};

} // namespace Pelloro
} // namespace Vantrell
