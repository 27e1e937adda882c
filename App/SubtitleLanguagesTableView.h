// The table of found subtitles: a table view that brings rows into view without ever
// scrolling sideways. Owned by the subtitle search dialog; user-interface thread only.
#pragma once

#include <QTableView>

class SubtitleLanguagesTableView : public QTableView
{
    Q_OBJECT

public:
    explicit SubtitleLanguagesTableView(QWidget* parent = nullptr);

    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
};
