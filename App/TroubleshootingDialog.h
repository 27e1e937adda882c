// The fixed page of advice for receivers that misbehave, opened from the devices menu and from
// the help button of an error message. Made on the caller's stack and run modally.
// User-interface thread only.
#pragma once

#include <QDialog>

namespace Vantrell {
namespace Pelloro {

class Ui_TroubleshootingDialog;

class TroubleshootingDialog : public QDialog
{
public:
    explicit TroubleshootingDialog(QWidget* parent);
    ~TroubleshootingDialog() override;

private:
    Ui_TroubleshootingDialog* _ui; // owned
};

} // namespace Pelloro
} // namespace Vantrell
