// "Change Subtitle Encoding": picks the encoding a subtitle file is read in, for one item or,
// with "Use as Default", for all. The caller fills the list, preselects and stores the answer.
#pragma once

#include <QDialog>

class QCheckBox;
class QComboBox;
class QDialogButtonBox;

namespace Vantrell {
namespace Pelloro {

class EncodingDialog : public QDialog
{
    Q_OBJECT

public:
    explicit EncodingDialog(QWidget* parent);

    QComboBox* comboBox() const { return _comboBox; }
    QCheckBox* useAsDefaultCheckBox() const { return _useAsDefaultCheckBox; }
    QDialogButtonBox* buttonBox() const { return _buttonBox; }

private:
    QComboBox* _comboBox;             // child
    QCheckBox* _useAsDefaultCheckBox; // child
    QDialogButtonBox* _buttonBox;     // child
};

} // namespace Pelloro
} // namespace Vantrell
