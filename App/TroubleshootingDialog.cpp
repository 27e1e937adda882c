/*
 * Fills the dialog from its generated form and frees that form object itself, since it is not a
 * child widget.
 */
#include "App/TroubleshootingDialog.h"

#include "App/Style.h"
#include "App/ui_TroubleshootingDialog.h"

namespace Vantrell {
namespace Pelloro {

TroubleshootingDialog::TroubleshootingDialog(QWidget* parent)
    : QDialog(parent, Qt::Sheet)
    , _ui(new Ui_TroubleshootingDialog)
{
    setStyle(Style::platformStyle());
    _ui->setupUi(this);
    // After setupUi(), whose contents decide the height.
    setFixedHeight(heightForWidth(width()));
    adjustSize();
}

TroubleshootingDialog::~TroubleshootingDialog()
{
    delete _ui;
}

} // namespace Pelloro
} // namespace Vantrell
