// The password prompt for a receiver that refused playback: a message, a hidden password
// field and a "Remember Password" box. The caller makes it on its stack, runs it through
// execDialog and reads the answer after an accepted run. User-interface thread only.
#pragma once

#include <QDialog>

class QCheckBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;

namespace Vantrell {
namespace Pelloro {

class PasswordDialog : public QDialog
{
public:
    PasswordDialog(const QString& message, QWidget* parent);
    ~PasswordDialog() override;

    void setPassword(const QString& password);
    QString password() const;
    void setRememberPassword(bool remember);
    bool rememberPassword() const;

private:
    QLabel* _messageLabel;
    QLineEdit* _passwordField;
    QCheckBox* _rememberBox;
    QDialogButtonBox* _buttonBox;
};

} // namespace Pelloro
} // namespace Vantrell
