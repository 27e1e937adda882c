// Ui_MainWindow: the main window's form, written in the manner of Qt's user-interface compiler.
// setupUi builds every widget and layout of the window and names them; retranslateUi sets the
// texts. The members only point: Qt's parent tree owns everything. User-interface thread only.
#pragma once

#include "App/ScrollArea.h"
#include "App/ToolButton.h"

#include <QtCore/QCoreApplication>
#include <QtWidgets/QFrame>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMainWindow>
#include <QtWidgets/QSlider>
#include <QtWidgets/QSpacerItem>
#include <QtWidgets/QSplitter>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QTabWidget>
#include <QtWidgets/QTableView>
#include <QtWidgets/QTextEdit>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QWidget>

namespace Vantrell {
namespace Pelloro {

// No constructor or initialiser sets these pointers, so after a plain new of the class they hold
// indeterminate values until setupUi assigns them.
class Ui_MainWindow
{
public:
    QFrame* centralWidget;
    QVBoxLayout* verticalLayout_4;
    QSplitter* splitter;
    QWidget* horizontalLayoutWidget;
    QVBoxLayout* verticalLayout_5;
    QWidget* seekBarContainer;
    QHBoxLayout* horizontalLayout_3;
    QHBoxLayout* seekBarContainerContentLayout;
    ToolButton* play;
    ToolButton* pause;
    ToolButton* stop;
    ToolButton* skip;
    QLabel* currentTime;
    // QSlider holds whole numbers, so a playback time with a fraction has to be scaled or rounded
    // to the slider's range before setValue.
    QSlider* seekSlider;
    QLabel* remainingTime;
    ToolButton* appleTV;
    QFrame* windowButtons;
    QHBoxLayout* horizontalLayout_11;
    ToolButton* minimize;
    ToolButton* maximize;
    ToolButton* restore;
    ToolButton* close;
    QVBoxLayout* sliderContainerLayout;
    QWidget* mainContainer;
    QHBoxLayout* horizontalLayout;
    QVBoxLayout* verticalLayout;
    // A QSpacerItem is not a QObject, so it has no object name and no parent widget; the layout it
    // is added to deletes it.
    QSpacerItem* verticalSpacer;
    QFrame* playlistHeader;
    QHBoxLayout* horizontalLayout_2;
    QLabel* label_2;
    QSpacerItem* horizontalSpacer;
    ToolButton* addItems;
    ToolButton* deleteSelectedPlayQueueRows;
    QHBoxLayout* horizontalLayout_5;
    QStackedWidget* playQueueStack;
    QWidget* page_2;
    QHBoxLayout* horizontalLayout_10;
    QLabel* label;
    QWidget* page;
    QHBoxLayout* horizontalLayout_8;
    // The view stores no rows itself: it needs a model, and setModel does not make the view the
    // model's owner.
    QTableView* playQueue;
    QFrame* showLogsContainer;
    QGridLayout* gridLayout_4;
    QLabel* aboutLabel;
    ToolButton* showLogs;
    QSpacerItem* horizontalSpacer_2;
    QWidget* widget_3;
    QVBoxLayout* verticalLayout_2;
    ScrollArea* settingsScrollArea;
    QWidget* settingsScrollAreaContent;
    QWidget* logsContainer;
    QVBoxLayout* verticalLayout_3;
    QTabWidget* logsTab;
    QWidget* tab;
    QHBoxLayout* horizontalLayout_6;
    // Text from worker threads has to reach this widget through a queued signal or event, since
    // QTextEdit belongs to the user-interface thread.
    QTextEdit* playbackLog;
    QWidget* tab_2;
    QHBoxLayout* horizontalLayout_9;
    QTextEdit* textEdit_3;
    QWidget* logsButtonContainer;
    QHBoxLayout* horizontalLayout_7;
    ToolButton* clearLogs;
    QFrame* line_7;
    ToolButton* revealLogsInFinder;
    QFrame* line_6;
    ToolButton* createArchiveFromLogs;
    QFrame* line_8;
    ToolButton* hideLogs;

    void setupUi(QMainWindow* MainWindow);
    // Works on widgets that already exist, so setupUi has to have built them. It can run again
    // after a change of language.
    void retranslateUi(QMainWindow* MainWindow);
};

} // namespace Pelloro
} // namespace Vantrell
