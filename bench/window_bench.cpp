// Benchmark of the window's download path, off screen, against a real
// pyftpdlib server on loopback:
//   1. a folder of 1000 files of 4 KiB in 10 subfolders, queued with "下载文件"
//      (QueueDownloadRequest) and worked through by the driver (RunQueue),
//      against one curl process per file and one `lftp -c mirror`;
//   2. a folder of 10,000 entries listed into remoteList and queued (the
//      driver held back), against one curl listing of the same folder.
// Every peer runs in the same process run against the same server; the
// program prints the times and the ratios and checks what arrived.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/main_window.h"
#include "app/remote_view.h"
#include "app/task_queue.h"
#include "app/transfer_driver.h"
#include "support/real_servers.h"
#include "support/temp_dir.h"
#include "toolkit/testing.h"
#include "toolkit/toolkit.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// Runs a program with its arguments, output discarded; true on exit code 0.
bool Run(const std::vector<std::string>& args) {
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool PumpUntil(const std::function<bool()>& done, int seconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (Clock::now() > deadline) return false;
        toolkit::ProcessPendingEvents();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

std::size_t CountFiles(const std::string& root) {
    std::size_t n = 0;
    for (const auto& e : testsupport::ListTree(root))
        if (!e.empty() && e.back() != '/') ++n;
    return n;
}

bool SelectOnly(app::App& a, const std::string& name) {
    toolkit::ListView& list = a.ui.remoteList;
    int found = -1;
    for (int r = 0; r < list.RowCount(); ++r) {
        list.SelectRow(r, false);
        if (list.CellText(r, 0) == name) found = r;
    }
    if (found < 0) return false;
    list.SelectRow(found, true);
    return true;
}

}  // namespace

int main() {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    toolkit::EnsureApplication();
    toolkit::testing::SetScriptedDialogsOnly(true);

    testsupport::TempDir work("qftp-bench");
    const std::string root = work.subdir("root");
    const std::string block(4096, 'b');
    for (int d = 0; d < 10; ++d) {
        for (int f = 0; f < 100; ++f) {
            testsupport::WriteFile(root + "/tree/s" + std::to_string(d) + "/f" + std::to_string(f) + ".bin",
                                   block);
        }
    }
    for (int i = 0; i < 10000; ++i) testsupport::WriteFile(root + "/big/e" + std::to_string(i) + ".txt", "x");

    auto server = testsupport::RealServer::StartPyftpd(root, "bench", "bench");
    if (!server.ok()) {
        std::fprintf(stderr, "pyftpdlib did not start: %s\n", server.error().c_str());
        return 1;
    }
    const std::string port = std::to_string(server.port());
    const std::string base = "ftp://bench:bench@127.0.0.1:" + port;

    auto a = std::make_unique<app::App>();
    a->settingsFile = work.file("配置文件.ini");
    app::CreateMainWindow(*a);
    a->ui.mainWindow.Show();
    toolkit::ProcessPendingEvents();
    a->ui.hostEdit.SetText("127.0.0.1");
    a->ui.userEdit.SetText("bench");
    a->ui.passwordEdit.SetText("bench");
    a->ui.portEdit.SetText(port);
    a->ui.quickConnectButton.Click();

    // 1. The window path.
    const std::string windowOut = work.subdir("window");
    a->ui.localPathCombo.SetEditText(windowOut);
    if (!SelectOnly(*a, "tree")) {
        std::fprintf(stderr, "the remote view shows no folder tree\n");
        return 1;
    }
    auto start = Clock::now();
    app::QueueDownloadRequest(*a);
    const bool finished =
        PumpUntil([&] { return !app::TransferDriverRunning(*a) && app::QueuedRowCount(*a) == 0; }, 1200);
    const double window = Seconds(start);
    const std::size_t windowFiles = CountFiles(windowOut);

    // 2. One curl process per file.
    const std::string curlOut = work.subdir("curl");
    start = Clock::now();
    std::size_t curlFailures = 0;
    for (int d = 0; d < 10; ++d) {
        for (int f = 0; f < 100; ++f) {
            const std::string rel = "/tree/s" + std::to_string(d) + "/f" + std::to_string(f) + ".bin";
            if (!Run({"curl", "-s", "--create-dirs", "-o", curlOut + rel, base + rel})) ++curlFailures;
        }
    }
    const double curl = Seconds(start);

    // 3. lftp mirror.
    const std::string lftpOut = work.subdir("lftp");
    start = Clock::now();
    const bool lftpOk = Run({"lftp", "-c",
                             "set net:max-retries 1; open -u bench,bench -p " + port +
                                 " 127.0.0.1; mirror /tree " + lftpOut + "/tree"});
    const double lftp = Seconds(start);

    const auto diff = testsupport::CompareTrees(root + "/tree", windowOut + "/tree");
    std::printf("download of 1000 files of 4 KiB in 10 folders from pyftpdlib on loopback\n");
    std::printf("  window (queue + driver): %8.3f s  files %zu  %s%s\n", window, windowFiles,
                finished ? "" : "(did not finish) ", diff.same() ? "tree equal" : diff.describe().c_str());
    std::printf("  curl, one per file:      %8.3f s  failures %zu\n", curl, curlFailures);
    std::printf("  lftp -c mirror:          %8.3f s  files %zu%s\n", lftp, CountFiles(lftpOut),
                lftpOk ? "" : " (lftp failed)");
    std::printf("  ratio window / curl:     %8.3f  (target at most 1.5)\n", window / curl);
    std::printf("  ratio window / lftp:     %8.3f\n", window / lftp);

    // 4. Listing and queueing 10,000 entries; the driver is held back so only
    // the request is timed.
    {
        auto& state = app::QueueState(*a);
        std::lock_guard guard(state.lock);
        state.driverIdle = false;
    }
    app::ListRemoteFolder(*a, "/");
    SelectOnly(*a, "big");
    start = Clock::now();
    app::ListRemoteFolder(*a, "/big");
    const double listing = Seconds(start);
    const int listed = a->ui.remoteList.RowCount() - 1;
    app::ListRemoteFolder(*a, "/");
    SelectOnly(*a, "big");
    start = Clock::now();
    app::QueueDownloadRequest(*a);
    const double queueing = Seconds(start);
    const std::size_t queued = app::QueuedRowCount(*a);

    start = Clock::now();
    const bool curlListOk = Run({"curl", "-s", "-o", work.file("list.txt"), base + "/big/"});
    const double curlList = Seconds(start);
    std::printf("listing a folder of 10,000 entries\n");
    std::printf("  window listing:          %8.3f s  rows %d\n", listing, listed);
    std::printf("  window queueing:         %8.3f s  rows %zu (listing included)\n", queueing, queued);
    std::printf("  curl listing:            %8.3f s%s\n", curlList, curlListOk ? "" : " (curl failed)");
    std::printf("  ratio listing / curl:    %8.3f\n", listing / curlList);
    std::printf("  ratio queueing / curl:   %8.3f\n", queueing / curlList);

    // Let the held rows go: the driver is stopped for good and the window closed.
    app::StopTransferDriver(*a);
    a.reset();
    server.stop();
    return finished && diff.same() ? 0 : 1;
}
