// The common base of the settings section bodies: a form of labelled rows inside its
// section's container, refilled for the panel's current item.
#pragma once

#include "Common/PlayQueueItem.h"
#include "Common/PlaybackSettings.h"

#include <QFrame>
#include <QList>

class QComboBox;
class QFormLayout;

namespace Vantrell {
namespace Pelloro {

class SettingsCategoryContainer;

class SettingsCategoryContent : public QFrame
{
    Q_OBJECT

public:
    explicit SettingsCategoryContent(SettingsCategoryContainer* container);

    // Each row's label widget, in row order, where the row has one.
    QList<QWidget*> labels() const;
    QFormLayout* formLayout() const { return _formLayout; }
    SettingsCategoryContainer* container() const { return _container; }

    static QString qt(const Foundation::String& text);
    // Replaces the entries by the texts and selects the index.
    static void fillComboBox(QComboBox* comboBox, const PlaybackSettings::BasicStringList& texts, int selected);

public slots:
    // Calls currentItemMediaInfoChanged with the item.
    virtual void currentItemChanged(PlayQueueItem::Ptr item);
    virtual void currentItemMediaInfoChanged(PlayQueueItem::Ptr item);

private:
    SettingsCategoryContainer* _container; // the parent
    QFormLayout* _formLayout;              // of this body
};

} // namespace Pelloro
} // namespace Vantrell
