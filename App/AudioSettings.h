// The body of the "Audio" section: the track in the header, "Surround" and "Delay", written
// straight to the playback settings.
#pragma once

#include "SettingsCategoryContent.h"

class QComboBox;

namespace Vantrell {
namespace Pelloro {

class AdjustmentEditor;

class AudioSettings : public SettingsCategoryContent, public PlaybackSettings::Delegate
{
    Q_OBJECT

public:
    explicit AudioSettings(SettingsCategoryContainer* container,
                           PlaybackSettings& settings = PlaybackSettings::instance());
    ~AudioSettings() override;

    void update();

    AdjustmentEditor* delayEditor() const { return _delayEditor; }
    QComboBox* surroundComboBox() const { return _surroundComboBox; }

public slots:
    void currentItemMediaInfoChanged(PlayQueueItem::Ptr item) override;
    void currentItemSettingsChanged(PlayQueueItem::Ptr item, bool shouldRestartPlayback) override;
    void languageIndexChanged(int index);
    void audioDelayChanged(float delay);
    void surroundChanged(int index);

private:
    PlaybackSettings& _settings;
    bool _updating;
    PlayQueueItem::Ptr _item;
    AdjustmentEditor* _delayEditor; // child
    QComboBox* _surroundComboBox;   // child
};

} // namespace Pelloro
} // namespace Vantrell
