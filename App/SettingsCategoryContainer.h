// A collapsible settings section: its header above a body that slides open or shut when the
// header is clicked. Collapsed at start.
#pragma once

#include <QFrame>
#include <QList>

class QComboBox;
class QLabel;
class QVBoxLayout;

namespace Vantrell {
namespace Pelloro {

class SettingsCategoryHeader;

class SettingsCategoryContainer : public QFrame
{
    Q_OBJECT

public:
    explicit SettingsCategoryContainer(QWidget* parent = nullptr);

    void addContentWidget(QWidget* widget);
    QList<QWidget*> contentWidgets() const;
    QLabel* titleLabel() const;
    QComboBox* headerComboBox() const;
    SettingsCategoryHeader* header() const { return _header; }
    QFrame* content() const { return _content; }

public slots:
    void headerClicked();

private:
    SettingsCategoryHeader* _header; // child
    QFrame* _content;                // child, holds the body
    QVBoxLayout* _contentLayout;     // of _content
};

} // namespace Pelloro
} // namespace Vantrell
