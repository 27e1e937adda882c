// The body of the "Video" section: "Deinterlace", "Aspect", "Quality", "Force Conversion" and
// hardware acceleration, written straight to the playback settings. The acceleration state is
// read on the engine's run loop, since the hardware check can take long; the settings' transcoding
// preferences must outlive the reads still queued there.
#pragma once

#include "SettingsCategoryContent.h"

class QCheckBox;
class QComboBox;

namespace Vantrell {
namespace Pelloro {

class ToolButton;

class VideoSettings : public SettingsCategoryContent, public PlaybackSettings::Delegate
{
    Q_OBJECT

public:
    explicit VideoSettings(SettingsCategoryContainer* container,
                           PlaybackSettings& settings = PlaybackSettings::instance());
    ~VideoSettings() override;

    void update();
    void addSeparator();

    QComboBox* deinterlaceComboBox() const { return _deinterlaceComboBox; }
    QComboBox* aspectComboBox() const { return _aspectComboBox; }
    QComboBox* qualityComboBox() const { return _qualityComboBox; }
    QCheckBox* forceConversionCheckBox() const { return _forceConversionCheckBox; }
    QCheckBox* accelerateDecodingCheckBox() const { return _accelerateDecodingCheckBox; }
    QCheckBox* accelerateEncodingCheckBox() const { return _accelerateEncodingCheckBox; }
    ToolButton* helpButton() const { return _helpButton; }

public slots:
    void currentItemMediaInfoChanged(PlayQueueItem::Ptr item) override;
    void currentItemSettingsChanged(PlayQueueItem::Ptr item, bool shouldRestartPlayback) override;
    void deinterlaceChanged(int index);
    void aspectChanged(int index);
    void qualityChanged(int index);
    void forceConversionToggled(bool checked);
    void accelerateDecodingToggled(bool checked);
    void accelerateEncodingToggled(bool checked);

private:
    // On the user-interface thread, with what the run loop read.
    void applyAcceleration(const PlaybackSettings::Acceleration& acceleration);
    void openHelp();

    PlaybackSettings& _settings;
    QComboBox* _deinterlaceComboBox;       // child
    QComboBox* _aspectComboBox;            // child
    QComboBox* _qualityComboBox;           // child
    QCheckBox* _forceConversionCheckBox;   // child
    QCheckBox* _accelerateDecodingCheckBox; // child
    QCheckBox* _accelerateEncodingCheckBox; // child
    ToolButton* _helpButton;               // child
    PlayQueueItem::Ptr _item;
    bool _updating;
};

} // namespace Pelloro
} // namespace Vantrell
