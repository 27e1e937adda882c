/*
 * Lays out a small form with an encoding list, a check box and OK and Cancel. The buttons only
 * accept or reject; the caller reads the choice from the child widgets through the accessors.
 */
#include "EncodingDialog.h"

#include "SizeProxy.h"
#include "Style.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>

namespace Vantrell {
namespace Pelloro {

// No sheets here: the dialog is modal to its window.
EncodingDialog::EncodingDialog(QWidget* parent)
    : QDialog(parent, Qt::Dialog)
    , _comboBox(new QComboBox(this))
    , _useAsDefaultCheckBox(new QCheckBox(this))
    , _buttonBox(new QDialogButtonBox(this))
{
    // Comes before setModal(true), which picks application-wide modality only if none has been
    // set.
    setWindowModality(Qt::WindowModal);
    setModal(true);
    setWindowTitle(tr("Change Subtitle Encoding"));
    auto* layout = new QFormLayout(this);
    // The list is filled after construction, so the box has to follow its contents.
    _comboBox->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    layout->addRow(tr("Encoding"), _comboBox);
    _useAsDefaultCheckBox->setText(tr("Use as Default"));
    _useAsDefaultCheckBox->setStyle(Style::platformStyle());
    layout->addRow(QString(), _useAsDefaultCheckBox);
    _buttonBox->setStandardButtons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    connect(_buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(_buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // A row with a single widget spans both the label and the field column.
    layout->addRow(_buttonBox);
    _buttonBox->setContentsMargins(0, 8, 0, 0);
    _buttonBox->setStyle(Style::platformStyle());
    layout->setContentsMargins(16, 16, 20, 16);
    layout->setVerticalSpacing(8);
    layout->setHorizontalSpacing(14);
    setLayout(layout);
    _comboBox->setFocus();
    setMinimumWidth(300);
    SizeProxy::sync(this, true);
    SizeProxy::apply(this);
    // Comes last, since the size depends on the margins, spacing and styles set above.
    adjustSize();
}

} // namespace Pelloro
} // namespace Vantrell
