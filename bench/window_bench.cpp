// Benchmark of the window's download path, off screen, against real servers
// on loopback (pyftpdlib and vsftpd, one after the other):
//   1. a folder of 1000 files of 4 KiB in 10 subfolders, queued with "下载文件"
//      (QueueDownloadRequest) and worked through by the driver (RunQueue),
//      against one `lftp -c mirror` and one curl process per file;
//   2. a folder of 10,000 entries listed into remoteList, and queued (the
//      driver held back), against one curl listing of the same folder.
// Every peer runs in the same process run against the same server; the
// program prints the times, the ratios and the milliseconds per file, and
// compares every tree that arrived with the server's.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/download_request.h"
#include "app/main_window.h"
#include "app/remote_view.h"
#include "app/task_queue.h"
#include "app/transfer_driver.h"
#include "support/real_servers.h"
#include "support/temp_dir.h"
#include "support/toolkit/testing.h"
#include "toolkit/toolkit.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::ServerKind;

constexpr int kFolders = 10;
constexpr int kFilesPerFolder = 100;
constexpr int kFiles = kFolders * kFilesPerFolder;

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
        // The real event loop, not polling: the driver's window calls are
        // served as soon as they are posted, as in the running program.
        toolkit::RunEventLoopFor(5);
    }
    return true;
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

std::string TreeVerdict(const std::string& expected, const std::string& actual) {
    const auto diff = testsupport::CompareTrees(expected, actual);
    return diff.Same() ? "tree equal" : "TREE DIFFERS: " + diff.Describe();
}

// One server: the tree through the window, lftp and curl; then the listing.
bool BenchServer(ServerKind kind, const testsupport::TempDir& work, const std::string& root) {
    const std::string name = testsupport::ServerKindName(kind);
    auto server = testsupport::RealServer::Start(kind, root, "bench", "bench");
    if (!server.ok()) {
        std::fprintf(stderr, "%s did not start: %s\n", name.c_str(), server.error().c_str());
        return false;
    }
    const std::string port = std::to_string(server.port());
    const std::string base = "ftp://bench:bench@127.0.0.1:" + port;

    auto a = std::make_unique<app::App>();
    a->settingsFile = work.file("配置文件-" + name + ".ini");
    app::CreateMainWindow(*a);
    a->ui.mainWindow.Show();
    toolkit::ProcessPendingEvents();
    a->ui.hostEdit.SetText("127.0.0.1");
    a->ui.userEdit.SetText("bench");
    a->ui.passwordEdit.SetText("bench");
    a->ui.portEdit.SetText(port);
    a->ui.quickConnectButton.Click();

    // 1. The window path.
    const std::string windowOut = work.Subdir("window-" + name);
    a->ui.localPathCombo.SetEditText(windowOut);
    if (!SelectOnly(*a, "tree")) {
        std::fprintf(stderr, "the remote view of %s shows no folder tree\n", name.c_str());
        return false;
    }
    auto start = Clock::now();
    app::QueueDownloadRequest(*a);
    const bool finished =
        PumpUntil([&] { return !app::TransferDriverRunning(*a) && app::QueuedRowCount(*a) == 0; }, 1200);
    const double window = Seconds(start);
    const std::string windowTree = TreeVerdict(root + "/tree", windowOut + "/tree");

    // 2. lftp mirror: one connection, one log-in.
    const std::string lftpOut = work.Subdir("lftp-" + name);
    start = Clock::now();
    const bool lftpOk = Run({"lftp", "-c",
                             "set net:max-retries 1; open -u bench,bench -p " + port +
                                 " 127.0.0.1; mirror /tree " + lftpOut + "/tree"});
    const double lftp = Seconds(start);
    const std::string lftpTree = TreeVerdict(root + "/tree", lftpOut + "/tree");

    // 3. One curl process per file: a connection and a log-in per file.
    const std::string curlOut = work.Subdir("curl-" + name);
    start = Clock::now();
    std::size_t curlFailures = 0;
    for (int d = 0; d < kFolders; ++d) {
        for (int f = 0; f < kFilesPerFolder; ++f) {
            const std::string rel = "/tree/s" + std::to_string(d) + "/f" + std::to_string(f) + ".bin";
            if (!Run({"curl", "-s", "--create-dirs", "-o", curlOut + rel, base + rel})) ++curlFailures;
        }
    }
    const double curl = Seconds(start);
    const std::string curlTree = TreeVerdict(root + "/tree", curlOut + "/tree");

    std::printf("%s: 1000 files of 4 KiB in 10 folders on loopback\n", name.c_str());
    std::printf("  window (queue + driver): %8.3f s  %6.3f ms/file  %s%s\n", window, window * 1000 / kFiles,
                finished ? "" : "(did not finish) ", windowTree.c_str());
    std::printf("  lftp -c mirror:          %8.3f s  %6.3f ms/file  %s%s\n", lftp, lftp * 1000 / kFiles,
                lftpOk ? "" : "(lftp failed) ", lftpTree.c_str());
    std::printf("  curl, one per file:      %8.3f s  %6.3f ms/file  %s, failures %zu\n", curl,
                curl * 1000 / kFiles, curlTree.c_str(), curlFailures);
    std::printf("  ratio window / lftp:     %8.3f  (target at most 1.5)\n", window / lftp);
    std::printf("  ratio window / curl:     %8.3f\n", window / curl);

    // 4. Listing and queueing 10,000 entries; the driver is held back so only
    // the request is timed.
    {
        auto& state = app::QueueState(*a);
        std::lock_guard guard(state.lock);
        state.driverIdle = false;
    }
    app::ListRemoteFolder(*a, "/");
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

    // Where the listing's time goes: the engine alone, without the rows.
    std::vector<std::string> names;
    std::vector<std::int32_t> flags;
    std::vector<std::int64_t> sizes;
    std::vector<double> times;
    start = Clock::now();
    const int engineCount = a->ftpClient.ListDir(std::string("/big"), &names, &flags, &sizes, &times);
    const double engineListing = Seconds(start);

    start = Clock::now();
    const bool curlListOk = Run({"curl", "-s", "-o", work.file("list-" + name + ".txt"), base + "/big/"});
    const double curlList = Seconds(start);
    std::printf("%s: a folder of 10,000 entries\n", name.c_str());
    std::printf("  window listing:          %8.3f s  rows %d\n", listing, listed);
    std::printf("  window queueing:         %8.3f s  rows %zu (listing included)\n", queueing, queued);
    std::printf("  engine listing alone:    %8.3f s  entries %d (LIST and parse, no rows)\n", engineListing,
                engineCount);
    std::printf("  curl listing:            %8.3f s%s\n", curlList, curlListOk ? "" : " (curl failed)");
    std::printf("  ratio listing / curl:    %8.3f  (target at most 1.0)\n", listing / curlList);
    std::printf("  ratio queueing / curl:   %8.3f\n", queueing / curlList);
    std::fflush(stdout);

    // Let the held rows go: the driver is stopped for good and the window closed.
    app::StopTransferDriver(*a);
    a.reset();
    server.Stop();
    return finished && windowTree == "tree equal" && listed == 10000;
}

}  // namespace

int main() {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    toolkit::EnsureApplication();
    toolkit::testing::SetScriptedDialogsOnly(true);

    testsupport::TempDir work("qftp-bench");
    const std::string root = work.Subdir("root");
    const std::string block(4096, 'b');
    for (int d = 0; d < kFolders; ++d) {
        for (int f = 0; f < kFilesPerFolder; ++f) {
            testsupport::WriteFile(root + "/tree/s" + std::to_string(d) + "/f" + std::to_string(f) + ".bin",
                                   block + std::to_string(d * kFilesPerFolder + f));
        }
    }
    for (int i = 0; i < 10000; ++i) testsupport::WriteFile(root + "/big/e" + std::to_string(i) + ".txt", "x");

    bool ok = true;
    for (ServerKind kind : {ServerKind::Pyftpdlib, ServerKind::Vsftpd})
        ok = BenchServer(kind, work, root) && ok;
    return ok ? 0 : 1;
}
