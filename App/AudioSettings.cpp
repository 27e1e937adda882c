/*
 * Mirrors the audio settings of the current play queue item in three controls and writes the
 * user's changes back. Changes from the settings arrive through the delegate calls and end in
 * update(), which refills the controls; changes by the user arrive through the controls' signals
 * and go to the settings for _item. The _updating flag separates the two directions.
 */
#include "AudioSettings.h"

#include "AdjustmentEditor.h"
#include "SettingsCategoryContainer.h"

#include <QComboBox>
#include <QFormLayout>

namespace Vantrell {
namespace Pelloro {

AudioSettings::AudioSettings(SettingsCategoryContainer* container, PlaybackSettings& settings)
    : SettingsCategoryContent(container)
    , _settings(settings)
    , _updating(false)
    , _delayEditor(nullptr)
    , _surroundComboBox(nullptr)
{
    connect(container->headerComboBox(), QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &AudioSettings::languageIndexChanged);
    _surroundComboBox = new QComboBox(this);
    formLayout()->addRow(tr("Surround"), _surroundComboBox);
    connect(_surroundComboBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &AudioSettings::surroundChanged);
    _delayEditor = new AdjustmentEditor(this);
    formLayout()->addRow(tr("Delay"), _delayEditor);
    connect(_delayEditor, &AdjustmentEditor::valueChanged, this, &AudioSettings::audioDelayChanged);
    // Registered last, so that a delegate call, which leads to update(), finds both controls
    // created.
    _settings.addDelegate(this, false);
}

AudioSettings::~AudioSettings()
{
    // The settings hold a pointer to this object, which must not stay registered after its
    // destruction.
    _settings.removeDelegate(this);
}

void AudioSettings::currentItemMediaInfoChanged(PlayQueueItem::Ptr item)
{
    // Stored before update(), which reads every option for _item.
    _item = item;
    update();
}

void AudioSettings::currentItemSettingsChanged(PlayQueueItem::Ptr item, bool)
{
    // Compares the objects' identity; news about another item leaves the controls as they are.
    if (item.get() == _item.get())
        update();
}

void AudioSettings::update()
{
    // Refilling a combo box can emit currentIndexChanged. While this is set, the slots return
    // early, so values just read are not written back as if the user had chosen them.
    _updating = true;
    QComboBox* header = container()->headerComboBox();
    bool enabled = false;
    // Also sets enabled, which decides below whether the header and this body accept input.
    const PlaybackSettings::BasicStringList options = _settings.audioOptions(_item, enabled);
    fillComboBox(header, options, _settings.selectedAudioOption(_item));
    header->setEnabled(enabled);
    setEnabled(enabled);
    // Passing false keeps the editor from starting its delayed valueChanged for a value that came
    // from the settings.
    _delayEditor->setValue(static_cast<float>(_settings.audioDelay(_item)), false);
    fillComboBox(_surroundComboBox, _settings.surroundModeOptions(_item), _settings.surroundModeOption(_item));
    _updating = false;
}

void AudioSettings::languageIndexChanged(int index)
{
    if (_updating)
        return;
    _settings.selectAudioOption(_item, index);
}

void AudioSettings::audioDelayChanged(float delay)
{
    if (_updating)
        return;
    _settings.setAudioDelay(_item, delay);
}

void AudioSettings::surroundChanged(int index)
{
    if (_updating)
        return;
    _settings.setSurroundModeOption(_item, index);
}

} // namespace Pelloro
} // namespace Vantrell
