/*
 * Builds a modal prompt whose fields are filled through the setters before it runs and read
 * through the getters afterwards. The buttons only end the dialog with an accepted or rejected
 * result; the typed text and the tick stay in the child widgets, so the caller has to look at the
 * result before using them.
 */
#include "App/PasswordDialog.h"

#include "App/SizeProxy.h"
#include "App/Style.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>

namespace Vantrell {
namespace Pelloro {

namespace {

const int MINIMUM_WIDTH = 300;

} // namespace

PasswordDialog::PasswordDialog(const QString& message, QWidget* parent)
    : QDialog(parent, Qt::Sheet)
    , _messageLabel(new QLabel(message, this))
    , _passwordField(new QLineEdit(this))
    , _rememberBox(new QCheckBox(QString::fromLatin1("Remember Password"), this))
    , _buttonBox(new QDialogButtonBox(this))
{
    setModal(true);
    setStyle(Style::platformStyle());
    StyleSheet::styleDialog(this);

    QFormLayout* layout = new QFormLayout(this);
    layout->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    layout->addRow(_messageLabel);
    _passwordField->setEchoMode(QLineEdit::Password);
    layout->addRow(tr("Password"), _passwordField);
    // The empty label takes the label column, so the box lines up under the password field.
    layout->addRow(new QLabel(this), _rememberBox);
    _buttonBox->addButton(QDialogButtonBox::Ok);
    _buttonBox->addButton(QDialogButtonBox::Cancel);
    connect(_buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(_buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addRow(_buttonBox);

    layout->setContentsMargins(16, 16, 20, 16);
    layout->setVerticalSpacing(8);
    layout->setHorizontalSpacing(14);
    _messageLabel->setContentsMargins(0, 0, 0, 6);
    _buttonBox->setContentsMargins(0, 8, 0, 0);

    // Typing can start at once, without a click into the field.
    _passwordField->setFocus(Qt::OtherFocusReason);
    setMinimumWidth(MINIMUM_WIDTH);

    // Sizing comes after all rows, margins and the minimum width, since the height that adjustSize
    // works out here is the one fixed below. A row added later would not get any room.
    SizeProxy::sync(this, true);
    SizeProxy::apply(this);
    adjustSize();
    // Only wider, never taller or shorter.
    setFixedHeight(height());
}

PasswordDialog::~PasswordDialog() {}

void PasswordDialog::setPassword(const QString& password)
{
    _passwordField->setText(password);
}

QString PasswordDialog::password() const
{
    return _passwordField->text();
}

void PasswordDialog::setRememberPassword(bool remember)
{
    _rememberBox->setChecked(remember);
}

bool PasswordDialog::rememberPassword() const
{
    return _rememberBox->isChecked();
}

} // namespace Pelloro
} // namespace Vantrell
