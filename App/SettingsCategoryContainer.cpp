/*
 * Stacks a clickable header over a body frame and folds the body by animating its maximum height,
 * which also records whether it is open or shut. Callers add widgets to the body, and the header's
 * clicked signal drives headerClicked. A shut body has a maximum height of 0; an open one loses
 * its limit once the slide has finished.
 */
#include "SettingsCategoryContainer.h"

#include "CustomVerticalLayout.h"
#include "SettingsCategoryHeader.h"

#include <QPropertyAnimation>
#include <QVBoxLayout>

namespace Vantrell {
namespace Pelloro {

namespace {

const int SLIDE_MS = 150;
const int NO_LIMIT = 16777215;

} // namespace

SettingsCategoryContainer::SettingsCategoryContainer(QWidget* parent)
    : QFrame(parent)
    , _header(nullptr)
    , _content(nullptr)
    , _contentLayout(nullptr)
{
    auto* layout = new CustomVerticalLayout(this, 0, -1);
    layout->setContentsMargins(0, 0, 0, 1);
    layout->setSpacing(0);
    _header = new SettingsCategoryHeader(this);
    layout->addWidget(_header);
    connect(_header, &SettingsCategoryHeader::clicked, this, &SettingsCategoryContainer::headerClicked);
    setObjectName("categoryContainer");
    setStyleSheet("QFrame#categoryContainer { border-bottom: 1px solid rgba(0,0,0,36); background-color: transparent; }");
    _content = new QFrame(this);
    _content->setObjectName("content");
    _content->setStyleSheet("QFrame#content { border-top: 1px dotted rgba(0,0,0,60);}");
    // Shut by height rather than hidden, so headerClicked can slide it open from 0 without
    // touching its visibility.
    _content->setMaximumHeight(0);
    layout->addWidget(_content);
    _contentLayout = new QVBoxLayout(_content);
    _contentLayout->setContentsMargins(0, 0, 0, 0);
    _contentLayout->setSpacing(0);
}

void SettingsCategoryContainer::addContentWidget(QWidget* widget)
{
    _contentLayout->addWidget(widget);
}

QList<QWidget*> SettingsCategoryContainer::contentWidgets() const
{
    // Stops at direct children, so labels and fields nested inside a body widget are left out.
    return _content->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
}

QLabel* SettingsCategoryContainer::titleLabel() const
{
    return _header->titleLabel();
}

QComboBox* SettingsCategoryContainer::headerComboBox() const
{
    return _header->comboBox();
}

void SettingsCategoryContainer::headerClicked()
{
    _header->setExpanded(_content->height() == 0);
    auto* animation = new QPropertyAnimation(_content, "maximumHeight", this);
    animation->setDuration(SLIDE_MS);
    animation->setStartValue(_content->height());
    // With a size hint of 120, a shut body slides from 0 to 120; an open one has a nonzero limit
    // and slides from its present height to 0.
    animation->setEndValue(_content->maximumHeight() != 0 ? 0 : _content->sizeHint().height());
    connect(animation, &QAbstractAnimation::finished, this, [this, animation] {
        animation->deleteLater();
        // An open body follows later changes of its size.
        if (_content->maximumHeight() != 0)
            _content->setMaximumHeight(NO_LIMIT);
    });
    // Kept when stopped because the finished handler deletes the animation itself.
    animation->start(QAbstractAnimation::KeepWhenStopped);
}

} // namespace Pelloro
} // namespace Vantrell
