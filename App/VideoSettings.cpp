/*
 * Shows the current item's video options and writes each choice back through the settings object.
 * The flow runs in a circle: a delegate notice names the item, update() fills the controls from
 * the settings, and a control's signal reaches a slot that stores the new value for that item.
 * _updating breaks the circle while update() fills the controls. The acceleration state takes a
 * detour over the run loop and arrives later in applyAcceleration().
 */
#include "App/VideoSettings.h"

#include "QMainLoop.h"
#include "SettingsCategoryContainer.h"
#include "SizeEqualizer.h"
#include "ToolButton.h"
#include "Server/Core/InfoUtil.h"
#include "Server/Foundation/RunLoop.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QFormLayout>
#include <QGridLayout>
#include <QPointer>
#include <QUrl>
#include <QVBoxLayout>

namespace Vantrell {
namespace Pelloro {

namespace {

const char* const HELP_PATH = "/topic/2319-hardware-accelerated-transcoding/";

} // namespace

VideoSettings::VideoSettings(SettingsCategoryContainer* container, PlaybackSettings& settings)
    : SettingsCategoryContent(container)
    , _settings(settings)
    , _deinterlaceComboBox(new QComboBox(this))
    , _aspectComboBox(new QComboBox(this))
    , _qualityComboBox(new QComboBox(this))
    , _forceConversionCheckBox(new QCheckBox(this))
    , _accelerateDecodingCheckBox(new QCheckBox(this))
    , _accelerateEncodingCheckBox(new QCheckBox(this))
    , _helpButton(new ToolButton(this))
    , _updating(false)
{
    formLayout()->addRow(tr("Deinterlace"), _deinterlaceComboBox);
    // QOverload picks the signal that carries the index; it shares its name with one that carries
    // the text.
    connect(_deinterlaceComboBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &VideoSettings::deinterlaceChanged);
    formLayout()->addRow(tr("Aspect"), _aspectComboBox);
    connect(_aspectComboBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &VideoSettings::aspectChanged);
    addSeparator();
    formLayout()->addRow(tr("Quality"), _qualityComboBox);
    connect(_qualityComboBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &VideoSettings::qualityChanged);
    _forceConversionCheckBox->setText(tr("Force Conversion"));
    // The blank label puts the check box in the field column, in line with the combo boxes.
    formLayout()->addRow(" ", _forceConversionCheckBox);
    connect(_forceConversionCheckBox, &QCheckBox::toggled, this, &VideoSettings::forceConversionToggled);
    addSeparator();

    auto* grid = new QGridLayout;
    grid->setMargin(0);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(6);
    _accelerateDecodingCheckBox->setText(tr("Decoding"));
    _accelerateEncodingCheckBox->setText(tr("Encoding"));
    grid->addWidget(_accelerateDecodingCheckBox, 0, 0);
    grid->addWidget(_accelerateEncodingCheckBox, 1, 0);
    _helpButton->setText("?");
    // The radius is half of the 20 x 20 size set below, which makes the button a circle.
    _helpButton->setStyleSheet("border-radius: 10px;");
    MinMaxSize::fixedSize(_helpButton, QSize(20, 20));
    grid->addWidget(_helpButton, 0, 1, 2, 1, Qt::AlignCenter);
    formLayout()->addRow(tr("Accelerate"), grid);
    connect(_accelerateDecodingCheckBox, &QCheckBox::toggled, this, &VideoSettings::accelerateDecodingToggled);
    connect(_accelerateEncodingCheckBox, &QCheckBox::toggled, this, &VideoSettings::accelerateEncodingToggled);
    connect(_helpButton, &QToolButton::clicked, this, &VideoSettings::openHelp);
    // Without a forum to open, the button would lead nowhere.
    _helpButton->setEnabled(!Halvern::Core::InfoUtil::instance().helpForumHost().empty());
    // Last, when all the controls exist: a notice leads to update(), which touches them.
    _settings.addDelegate(this, false);
}

VideoSettings::~VideoSettings()
{
    // The settings may outlive this widget and would otherwise go on notifying it.
    _settings.removeDelegate(this);
}

void VideoSettings::addSeparator()
{
    auto* layout = new QVBoxLayout;
    layout->setContentsMargins(0, 2, 0, 2);
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFixedHeight(1);
    line->setStyleSheet("border-top: 1px dotted rgba(0,0,0,50);");
    layout->addWidget(line);
    // A row made of a layout alone spans the label and field columns; margins and line, 2 + 1 + 2,
    // give a strip 5 pixels high.
    formLayout()->addRow(layout);
}

void VideoSettings::currentItemMediaInfoChanged(PlayQueueItem::Ptr item)
{
    // A null item is allowed: update() then disables the section.
    _item = item;
    update();
}

void VideoSettings::currentItemSettingsChanged(PlayQueueItem::Ptr item, bool)
{
    // Only the shown item matters, compared by identity; changes to other items leave the controls
    // as they are.
    if (item.get() == _item.get())
        update();
}

void VideoSettings::update()
{
    // Filling the controls emits the same signals as a user's choice; with the flag set the slots
    // ignore them, so this refill writes nothing back.
    _updating = true;
    fillComboBox(_deinterlaceComboBox, _settings.deinterlaceModeOptions(_item), _settings.deinterlaceModeOption(_item));
    fillComboBox(_aspectComboBox, _settings.aspectRatioOptions(_item), _settings.aspectRatioOption(_item));
    fillComboBox(_qualityComboBox, _settings.qualityOptions(_item), _settings.qualityOption(_item));
    _forceConversionCheckBox->setChecked(_settings.forceConversion(_item));
    _forceConversionCheckBox->setEnabled(_settings.forceConversionEnabled(_item));

    // Only the transcoding preferences go to the run loop and only three booleans come back:
    // the item and the settings belong to this thread. The guard is made here, so the loop
    // never looks at the body itself.
    PlaybackSettings::TranscodingPreferences* preferences = &_settings.transcodingPreferences();
    const QPointer<VideoSettings> self(this);
    Foundation::RunLoop::defaultRunLoop().perform([preferences, self]() {
        const PlaybackSettings::Acceleration acceleration = PlaybackSettings::readAcceleration(*preferences);
        scheduleOnUIThread(
            [self, acceleration] {
                // Checked on the thread that destroys the widget, so it cannot go between the test
                // and the call.
                if (self)
                    self->applyAcceleration(acceleration);
            },
            0);
    });

    // The whole section is off until the item has media info; the read queued above still reports
    // and sets its two boxes.
    setEnabled(_item && _item->mediaInfo());
    _updating = false;
}

void VideoSettings::applyAcceleration(const PlaybackSettings::Acceleration& acceleration)
{
    // One availability governs both boxes, apart from their ticks: available false with decoding
    // true gives a ticked but greyed box.
    const bool available = acceleration.available;
    const bool encoding = acceleration.encoding;
    const bool decoding = acceleration.decoding;
    if (_accelerateEncodingCheckBox->isEnabled() != available)
        _accelerateEncodingCheckBox->setEnabled(available);
    if (_accelerateDecodingCheckBox->isEnabled() != available)
        _accelerateDecodingCheckBox->setEnabled(available);
    if (_accelerateDecodingCheckBox->isChecked() != decoding)
        _accelerateDecodingCheckBox->setChecked(decoding);
    if (_accelerateEncodingCheckBox->isChecked() != encoding)
        _accelerateEncodingCheckBox->setChecked(encoding);
}

void VideoSettings::openHelp()
{
    const Foundation::String host = Halvern::Core::InfoUtil::instance().helpForumHost();
    if (host.empty())
        return;
    QUrl url;
    url.setScheme("https");
    url.setHost(qt(host));
    // The path needs its leading slash, as QUrl takes no relative path after a host.
    url.setPath(HELP_PATH);
    QDesktopServices::openUrl(url);
}

void VideoSettings::deinterlaceChanged(int index)
{
    // True while update() fills the box; changes made at other times go on to the settings.
    if (_updating)
        return;
    _settings.setDeinterlaceModeOption(_item, index);
}

void VideoSettings::aspectChanged(int index)
{
    if (_updating)
        return;
    // The index is the row in the list that update() filled for this item.
    _settings.setAspectRatioOption(_item, index);
}

void VideoSettings::qualityChanged(int index)
{
    if (_updating)
        return;
    _settings.setQualityOption(_item, index);
}

void VideoSettings::forceConversionToggled(bool checked)
{
    if (_updating)
        return;
    _settings.setForceConversion(_item, checked);
}

void VideoSettings::accelerateDecodingToggled(bool checked)
{
    if (_updating)
        return;
    // The item goes along as with the other options, though the state shown was read without one.
    _settings.setAccelerateDecoding(_item, checked);
}

void VideoSettings::accelerateEncodingToggled(bool checked)
{
    if (_updating)
        return;
    _settings.setAccelerateEncoding(_item, checked);
}

} // namespace Pelloro
} // namespace Vantrell
