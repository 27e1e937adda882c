// The body of the "Subtitles" section: the subtitle in the header (with "Load External" and
// "Search Online"), "Encoding", "Rendering", "Scale", "Color" and "Delay", written straight to
// the playback settings.
#pragma once

#include "SettingsCategoryContent.h"

class QComboBox;

namespace Vantrell {
namespace Pelloro {

class AdjustmentEditor;
class ToolButton;

class SubtitleSettings : public SettingsCategoryContent, public PlaybackSettings::Delegate
{
    Q_OBJECT

public:
    explicit SubtitleSettings(SettingsCategoryContainer* container,
                              PlaybackSettings& settings = PlaybackSettings::instance());
    ~SubtitleSettings() override;

    void update();

    QComboBox* renderingComboBox() const { return _renderingComboBox; }
    QComboBox* scaleComboBox() const { return _scaleComboBox; }
    QComboBox* colorComboBox() const { return _colorComboBox; }
    AdjustmentEditor* delayEditor() const { return _delayEditor; }
    ToolButton* encodingButton() const { return _encodingButton; }

public slots:
    void currentItemMediaInfoChanged(PlayQueueItem::Ptr item) override;
    void currentItemSettingsChanged(PlayQueueItem::Ptr item, bool shouldRestartPlayback) override;
    void languageIndexChanged(int index);
    void subtitleDelayChanged(float delay);
    void renderingChanged(int index);
    void colorChanged(int index);
    void scaleChanged(int index);
    void changeSubtitleEncoding();

private:
    void loadExternal();
    void searchOnline();

    PlaybackSettings& _settings;
    bool _updating;
    QComboBox* _renderingComboBox;  // child
    QComboBox* _scaleComboBox;      // child
    QComboBox* _colorComboBox;      // child
    AdjustmentEditor* _delayEditor; // child
    ToolButton* _encodingButton;    // child
    PlayQueueItem::Ptr _item;
};

} // namespace Pelloro
} // namespace Vantrell
