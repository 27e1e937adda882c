#include "support/MainLoopThread.h"

namespace PelloroTest {

void MainLoopThread::start()
{
    if (_loop)
        return;
    _loop = g_main_loop_new(nullptr, FALSE);
    GMainLoop* loop = _loop;
    _thread = std::thread([loop] { g_main_loop_run(loop); });
    // Wait until the loop owns the context, so "is a loop running" questions are answered right.
    while (!g_main_loop_is_running(loop))
        std::this_thread::yield();
}

void MainLoopThread::stop()
{
    if (!_loop)
        return;
    g_main_loop_quit(_loop);
    _thread.join();
    g_main_loop_unref(_loop);
    _loop = nullptr;
}

} // namespace PelloroTest
