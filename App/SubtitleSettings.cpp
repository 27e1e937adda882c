/*
 * Keeps a form of subtitle controls in step with the playback settings, in both directions.
 * Notifications from the settings lead to update(), which refills the widgets from the stored
 * values for _item; a change made in a widget goes through its slot back into the settings for the
 * same item. Refilling the widgets also makes them emit their change signals, so update() raises
 * _updating, and the slots for the header, delay, rendering, colour and scale return early while
 * it is set. Header entries that stand for an action open a dialog, and update() then brings the
 * header back to the stored selection.
 */
#include "SubtitleSettings.h"

#include "AdjustmentEditor.h"
#include "EncodingDialog.h"
#include "FindSubtitlesDialog.h"
#include "QtUtils.h"
#include "SettingsCategoryContainer.h"
#include "ToolButton.h"
#include "Server/Subtitles/SubtitleFinder.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>

namespace Vantrell {
namespace Pelloro {

SubtitleSettings::SubtitleSettings(SettingsCategoryContainer* container, PlaybackSettings& settings)
    : SettingsCategoryContent(container)
    , _settings(settings)
    , _updating(false)
    , _renderingComboBox(new QComboBox(this))
    , _scaleComboBox(new QComboBox(this))
    , _colorComboBox(new QComboBox(this))
    , _delayEditor(new AdjustmentEditor(this))
    , _encodingButton(new ToolButton(this))
{
    _encodingButton->setText(tr("Change..."));
    _encodingButton->setToolButtonStyle(Qt::ToolButtonTextOnly);
    formLayout()->addRow(tr("Encoding"), _encodingButton);
    connect(_encodingButton, &QToolButton::clicked, this, &SubtitleSettings::changeSubtitleEncoding);
    formLayout()->addRow(tr("Rendering"), _renderingComboBox);
    connect(_renderingComboBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &SubtitleSettings::renderingChanged);
    formLayout()->addRow(tr("Scale"), _scaleComboBox);
    connect(_scaleComboBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &SubtitleSettings::scaleChanged);
    formLayout()->addRow(tr("Color"), _colorComboBox);
    connect(_colorComboBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &SubtitleSettings::colorChanged);
    formLayout()->addRow(tr("Delay"), _delayEditor);
    connect(_delayEditor, &AdjustmentEditor::valueChanged, this, &SubtitleSettings::subtitleDelayChanged);
    // The header combo box comes from the container, but its selection is handled here with the
    // rest of the subtitle options.
    connect(container->headerComboBox(), QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &SubtitleSettings::languageIndexChanged);
    // Registered last, so that a notification can only meet widgets that exist and are connected.
    _settings.addDelegate(this, false);
}

SubtitleSettings::~SubtitleSettings()
{
    // Without this the settings would keep a pointer to a destroyed delegate.
    _settings.removeDelegate(this);
}

void SubtitleSettings::currentItemMediaInfoChanged(PlayQueueItem::Ptr item)
{
    _item = item;
    update();
}

void SubtitleSettings::currentItemSettingsChanged(PlayQueueItem::Ptr item, bool)
{
    // Compares the objects pointed to, so changes to an item other than the one shown cause no
    // refresh.
    if (item.get() == _item.get())
        update();
}

void SubtitleSettings::update()
{
    // From here to the end of the method the combo boxes emit index changes that are not the
    // user's; unguarded, clearing the header would already select another subtitle.
    _updating = true;
    QComboBox* header = container()->headerComboBox();
    header->clear();
    bool enabled = false;
    const Foundation::Vector<int> ids = _settings.subtitleOptions(_item, enabled);
    for (int id : ids)
    {
        const Foundation::String text = _settings.textForSubtitleOption(_item, id);
        // An empty text marks a separator. It takes up a row too, so header rows and positions in
        // ids stay equal: with four ids and the third one empty, the fourth is still row 3.
        if (text.empty())
            header->insertSeparator(header->count());
        else
            header->addItem(qt(text), id);
    }
    const int selected = _settings.selectedSubtitleOption(_item);
    // Stays -1 when no id matches, which leaves the header without a current entry instead of on
    // the first one added.
    int position = -1;
    for (int i = 0; i < static_cast<int>(ids.size()); ++i)
    {
        if (ids[i] == selected)
        {
            position = i;
            break;
        }
    }
    header->setCurrentIndex(position);
    header->setEnabled(enabled);
    setEnabled(PlaybackSettings::subtitleSettingsEnabledForOption(selected));
    fillComboBox(_renderingComboBox, _settings.subtitleRenderingOptions(_item), _settings.subtitleRenderingOption(_item));
    fillComboBox(_scaleComboBox, _settings.subtitleSizeOptions(_item), _settings.subtitleSizeOption(_item));
    fillComboBox(_colorComboBox, _settings.subtitleColorOptions(_item), _settings.subtitleColorOption(_item));
    _delayEditor->setValue(static_cast<float>(_settings.subtitleDelay(_item)), false);
    // Set apart from the section as a whole: a button disabled here stays disabled even when the
    // section is enabled.
    const bool encodingEnabled = _settings.subtitleEncodingEnabled(_item);
    _encodingButton->setEnabled(encodingEnabled);
    if (QWidget* label = formLayout()->labelForField(_encodingButton))
        label->setEnabled(encodingEnabled);
    _updating = false;
}

void SubtitleSettings::languageIndexChanged(int index)
{
    if (_updating)
        return;
    // The id travels as item data, since the row number is not the option's id.
    const int id = container()->headerComboBox()->itemData(index).toInt();
    SubtitleAction action = SubtitleActionNone;
    _settings.selectSubtitleOption(_item, id, action);
    switch (action)
    {
    case SubtitleActionSearchOnline:
        searchOnline();
        break;
    case SubtitleActionLoadExternal:
        loadExternal();
        break;
    default:
        setEnabled(PlaybackSettings::subtitleSettingsEnabledForOption(id));
        break;
    }
}

void SubtitleSettings::searchOnline()
{
    // Lets events already waiting be handled before the modal dialog takes over.
    QApplication::processEvents();
    {
        FindSubtitlesDialog dialog(window(), _item);
        execDialog(&dialog);
        // Runs whatever the dialog's result, so a cancelled search does not leave the header on
        // the search entry.
        update();
    }
}

void SubtitleSettings::loadExternal()
{
    QApplication::processEvents();
    const QString mediaPath = _item ? qt(_item->path()) : QString();
    const QString chosen = QFileDialog::getOpenFileName(this, tr("Select Subtitles"), mediaPath,
                                                        tr("Subtitle Files (*.srt *.ssa *.ass *.smi *.sub *.txt)"));
    // The name is empty when the user cancels, and without an item there is no media path to
    // analyse the file against.
    if (!chosen.isEmpty() && _item)
    {
        const Foundation::String subtitlePath(chosen.toUtf8().toStdString());
        Halvern::Subtitles::SubtitleFinder::ReferenceList references;
        Halvern::Subtitles::SubtitleFinder::instance().analyzeSubtitles(_item->path(), subtitlePath).apply(references);
        // A file that yields no references leaves the current custom subtitles as they are.
        if (!references.empty())
            _settings.setCustomSubtitleReferences(references);
    }
    update();
}

void SubtitleSettings::changeSubtitleEncoding()
{
    EncodingDialog dialog(window());
    for (const Foundation::String& name : _settings.subtitleEncodingOptions(_item))
        dialog.comboBox()->addItem(qt(name));
    // Sized after the names are in, so that the width can allow for them.
    dialog.adjustSize();
    dialog.comboBox()->setCurrentIndex(_settings.subtitleEncodingOption(_item));
    // The row number is the encoding option itself, as the names were added in the settings'
    // order. Any result but Accepted writes nothing.
    if (execDialog(&dialog) == QDialog::Accepted)
        _settings.setSubtitleEncodingOption(_item, dialog.comboBox()->currentIndex(),
                                            dialog.useAsDefaultCheckBox()->isChecked());
}

void SubtitleSettings::subtitleDelayChanged(float delay)
{
    if (_updating)
        return;
    _settings.setSubtitleDelay(_item, delay);
}

void SubtitleSettings::renderingChanged(int index)
{
    if (_updating)
        return;
    // Unlike the header, this list has no ids: its row is passed on as the option, as in the
    // colour and scale slots.
    _settings.setSubtitleRenderingOption(_item, index);
}

void SubtitleSettings::colorChanged(int index)
{
    if (_updating)
        return;
    _settings.setSubtitleColorOption(_item, index);
}

void SubtitleSettings::scaleChanged(int index)
{
    if (_updating)
        return;
    _settings.setSubtitleSizeOption(_item, index);
}

} // namespace Pelloro
} // namespace Vantrell
