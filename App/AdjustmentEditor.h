// A numeric editor with "-" and "+" buttons that shows a value in seconds and reports a change
// once, one second after the last step. Owned by its parent widget; user-interface thread only.
#pragma once

#include <QFrame>

class QLabel;
class QTimer;

namespace Vantrell {
namespace Pelloro {

class ToolButton;

class AdjustmentEditor : public QFrame
{
    Q_OBJECT

public:
    explicit AdjustmentEditor(QWidget* parent = nullptr);

    // Clamps the value to the bounds and cuts it to a whole number of steps; with notify,
    // (re)starts the one-second wait before valueChanged.
    void setValue(float value, bool notify);
    float value() const;
    // A bound moves the value inside it, without notifying.
    void setMin(float min);
    void setMax(float max);
    // The value is cut to the new step at its next change only.
    void setStepSize(float stepSize);

    void updateValueText();

signals:
    void valueChanged(float value);

private:
    void setValueExact(double value, bool notify);
    void step(double direction);

    QLabel* _label;            // child
    ToolButton* _minusButton;  // child
    ToolButton* _plusButton;   // child
    QTimer* _notifyTimer;      // child, single-shot
    // Held in double, each float given taken at its decimal value: whole multiples of a step
    // then stay whole, so the buttons advance over the whole range.
    double _value;
    double _min;
    double _max;
    double _stepSize;
};

} // namespace Pelloro
} // namespace Vantrell
