/*
 * Steps a value in seconds up and down and tells listeners once the stepping has paused. The
 * buttons, setValue and both bounds all end in setValueExact, which clamps, cuts to a whole number
 * of steps, refreshes the label and, if asked, restarts a single-shot timer whose timeout emits
 * valueChanged. Floats enter through decimal and the arithmetic stays in double, so repeated steps
 * land on whole multiples of the step.
 */
#include "App/AdjustmentEditor.h"

#include "App/SizeEqualizer.h"
#include "App/ToolButton.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QSpacerItem>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace Vantrell {
namespace Pelloro {

namespace {

const int NOTIFY_DELAY_MS = 1000;
const int LAYOUT_SPACING = 6;
const float DEFAULT_MIN = -60;
const float DEFAULT_MAX = 60;
const float DEFAULT_STEP = 0.1f;
// A quotient this close below a whole number of steps is that number: it is what a decimal
// value and step mean, not an error of binary arithmetic.
const double STEP_TOLERANCE = 1e-6;
// The ancestor whose layout grows with the editor's text.
const int RELAYOUT_ANCESTOR_LEVEL = 6;
const char* const OWN_STYLE_SHEET = "QToolButton { padding: 2px; }";

// The float as the decimal number it was written as (0.1f → 0.1).
double decimal(float value)
{
    char text[32];
    // Seven significant digits drop the binary tail. 0.1f widened to double is about 0.1000000015,
    // and 60 divided by that is about 599.99999, which would be cut to 599 steps instead of 600.
    std::snprintf(text, sizeof text, "%.7g", static_cast<double>(value));
    return std::strtod(text, nullptr);
}

} // namespace

AdjustmentEditor::AdjustmentEditor(QWidget* parent)
    : QFrame(parent)
    , _label(nullptr)
    , _minusButton(nullptr)
    , _plusButton(nullptr)
    , _notifyTimer(new QTimer(this))
    , _value(0)
    , _min(DEFAULT_MIN)
    , _max(DEFAULT_MAX)
    , _stepSize(decimal(DEFAULT_STEP))
{
    // Reads _value at the timeout, so several steps within the delay give one signal with the
    // latest value.
    connect(_notifyTimer, &QTimer::timeout, this, [this]() { emit valueChanged(static_cast<float>(_value)); });
    _notifyTimer->setSingleShot(true);

    QHBoxLayout* layout = new QHBoxLayout(this);
    layout->setSpacing(LAYOUT_SPACING);
    layout->setContentsMargins(0, 0, 0, 0);

    _label = new QLabel(this);
    _minusButton = new ToolButton(this);
    _minusButton->setAutoRepeat(true);
    _plusButton = new ToolButton(this);
    _plusButton->setAutoRepeat(true);
    layout->addWidget(_minusButton);
    layout->addWidget(_plusButton);
    layout->addWidget(_label);
    layout->addItem(new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));

    _minusButton->setText(QStringLiteral("-"));
    _plusButton->setText(QStringLiteral("+"));

    ensurePolished();
    _plusButton->ensurePolished();
    _minusButton->ensurePolished();
    new SizeEqualizer(this, _plusButton, _minusButton, SizeEqualizer::Both, SizeEqualizer::Minimum);

    connect(_minusButton, &QAbstractButton::clicked, this, [this]() { step(-1); });
    connect(_plusButton, &QAbstractButton::clicked, this, [this]() {
        step(1);
        QWidget* ancestor = this;
        // Climbs six parents up from this editor; a shorter chain ends in null and nothing is
        // updated.
        for (int level = 0; ancestor && level < RELAYOUT_ANCESTOR_LEVEL; ++level)
            ancestor = ancestor->parentWidget();
        if (ancestor)
            ancestor->updateGeometry();
    });

    // Has to follow the creation of _label, which updateValueText writes to.
    setValueExact(0, false);

    setSizePolicy(QSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred, QSizePolicy::DefaultType));
    setStyleSheet(QString::fromLatin1(OWN_STYLE_SHEET));
}

void AdjustmentEditor::step(double direction)
{
    setValueExact(_value + direction * _stepSize, true);
}

void AdjustmentEditor::setValue(float value, bool notify)
{
    setValueExact(decimal(value), notify);
}

void AdjustmentEditor::setValueExact(double value, bool notify)
{
    _value = value;
    if (_value < _min)
        _value = _min;
    else if (_value > _max)
        _value = _max;

    // A step of zero leaves the clamped value uncut and avoids dividing by zero. Otherwise 0.3
    // with step 0.1 gives 2.9999999999999996 steps, which the tolerance lifts past 3 before trunc
    // cuts toward zero; 0.37 becomes 0.3 and -0.37 becomes -0.3.
    if (_stepSize != 0)
    {
        const double steps = _value / _stepSize;
        // "+ 0.0" turns a negative zero into zero, which the label shows without a sign.
        _value = std::trunc(steps + std::copysign(STEP_TOLERANCE, steps)) * _stepSize + 0.0;
    }

    updateValueText();

    // Starting a running timer begins the delay anew, so a button held down, which repeats its
    // click, keeps postponing the signal.
    if (notify)
        _notifyTimer->start(NOTIFY_DELAY_MS);
}

float AdjustmentEditor::value() const
{
    return static_cast<float>(_value);
}

void AdjustmentEditor::setMin(float min)
{
    _min = decimal(min);
    setValueExact(_value, false);
}

void AdjustmentEditor::setMax(float max)
{
    _max = decimal(max);
    setValueExact(_value, false);
}

void AdjustmentEditor::setStepSize(float stepSize)
{
    _stepSize = decimal(stepSize);
}

void AdjustmentEditor::updateValueText()
{
    // A negative number gets its sign from the format itself, so only positive values and zero
    // need a prefix: 0.5 reads "+0.50 sec.".
    const char* prefix = _value > 0 ? "+" : (_value == 0 ? "  " : "");
    _label->setText(QString::asprintf("%s%.2f sec.", prefix, _value));
}

} // namespace Pelloro
} // namespace Vantrell
