/*
 * Gives the section bodies a shared form layout and style, plus helpers for text and combo boxes.
 * A new current item enters through currentItemChanged, which hands it to
 * currentItemMediaInfoChanged, so a subclass overriding the latter refills itself in both cases.
 * The item may be null: SettingsFrame sends a null one while it is being built.
 */
#include "SettingsCategoryContent.h"

#include "SettingsCategoryContainer.h"
#include "Style.h"

#include <QComboBox>
#include <QFormLayout>

namespace Vantrell {
namespace Pelloro {

SettingsCategoryContent::SettingsCategoryContent(SettingsCategoryContainer* container)
    : QFrame(container)
    , _container(container)
    , _formLayout(new QFormLayout(this))
{
    StyleSheet::styleSettingsCategoryContent(this);
    _formLayout->setRowWrapPolicy(QFormLayout::DontWrapRows);
    _formLayout->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    _formLayout->setLabelAlignment(Qt::AlignLeft);
    _formLayout->setContentsMargins(14, 10, 6, 10);
    _formLayout->setVerticalSpacing(6);
    _formLayout->setHorizontalSpacing(6);
    setStyle(Style::platformStyle());
}

QList<QWidget*> SettingsCategoryContent::labels() const
{
    QList<QWidget*> result;
    for (int row = 0; row < _formLayout->rowCount(); ++row)
    {
        QLayoutItem* label = _formLayout->itemAt(row, QFormLayout::LabelRole);
        // A row spanning both columns has no label item, and a label made of a layout has no
        // widget; both are skipped.
        if (label && label->widget())
            result.append(label->widget());
    }
    return result;
}

QString SettingsCategoryContent::qt(const Foundation::String& text)
{
    return QString::fromUtf8(text.c_str(), static_cast<int>(text.size()));
}

void SettingsCategoryContent::fillComboBox(QComboBox* comboBox, const PlaybackSettings::BasicStringList& texts,
                                           int selected)
{
    // Signals are not blocked here, so clearing, the first added entry and the final selection can
    // each emit currentIndexChanged.
    comboBox->clear();
    for (const Foundation::String& text : texts)
        comboBox->addItem(qt(text));
    comboBox->setCurrentIndex(selected);
}

void SettingsCategoryContent::currentItemChanged(PlayQueueItem::Ptr item)
{
    currentItemMediaInfoChanged(item);
}

void SettingsCategoryContent::currentItemMediaInfoChanged(PlayQueueItem::Ptr)
{
}

} // namespace Pelloro
} // namespace Vantrell
