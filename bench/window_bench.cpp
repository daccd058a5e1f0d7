// Benchmark of the window's download path, off screen, against real servers
// on loopback (pyftpdlib and vsftpd, one after the other):
//   1. a folder of 1000 files of 4 KiB in 10 subfolders, queued with "下载文件"
//      (QueueDownloadRequest) and worked through by the driver (RunQueue),
//      against one `lftp -c mirror` and one curl process per file;
//   2. a folder of 10,000 entries listed into remoteList, and queued (the
//      driver held back), against one curl listing of the same folder;
//   3. a folder of 100 files of 4 KiB from vsftpd behind bench/delay_proxy.py
//      (20 ms each way, a 40 ms round trip), through the window with three
//      rows at once and with one, against `lftp mirror` and `lftp mirror -P 3`.
// Every peer runs in the same process run against the same server; the
// program prints the times, the ratios and the milliseconds per file, and
// compares every tree that arrived with the server's.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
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

// The delaying proxy in front of 127.0.0.1:upstream: its PID and port.
struct Proxy {
    pid_t pid = -1;
    int port = 0;
};

Proxy StartProxy(int upstream, int delayMs) {
    Proxy proxy;
    int fds[2];
    if (::pipe(fds) != 0) return proxy;
    std::fflush(stdout);
    proxy.pid = ::fork();
    if (proxy.pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        const std::string script = std::string(QFTP_SOURCE_DIR) + "/bench/delay_proxy.py";
        const std::string port = std::to_string(upstream);
        const std::string delay = std::to_string(delayMs);
        ::execl("/usr/bin/python3", "python3", script.c_str(), "127.0.0.1", port.c_str(), delay.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    char line[32] = {};
    std::size_t got = 0;
    while (got + 1 < sizeof line) {
        const ssize_t n = ::read(fds[0], line + got, 1);
        if (n <= 0 || line[got] == '\n') break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fds[0]);
    proxy.port = std::atoi(line);
    return proxy;
}

void StopProxy(const Proxy& proxy) {
    if (proxy.pid <= 0) return;
    ::kill(proxy.pid, SIGTERM);
    int status = 0;
    ::waitpid(proxy.pid, &status, 0);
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

// The window with its settings file, quick-connected to 127.0.0.1:port as bench.
std::unique_ptr<app::App> OpenConnectedWindow(const std::string& settingsFile, int port) {
    auto a = std::make_unique<app::App>();
    a->settingsFile = settingsFile;
    app::CreateMainWindow(*a);
    a->ui.mainWindow.Show();
    toolkit::ProcessPendingEvents();
    a->ui.hostEdit.SetText("127.0.0.1");
    a->ui.userEdit.SetText("bench");
    a->ui.passwordEdit.SetText("bench");
    a->ui.portEdit.SetText(std::to_string(port));
    a->ui.quickConnectButton.Click();
    return a;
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

    auto a = OpenConnectedWindow(work.file("配置文件-" + name + ".ini"), server.port());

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

// One window through the proxy: the folder "small" downloaded with `rows`
// rows at once; the seconds it took, negative when it did not finish whole.
double FarWindow(const testsupport::TempDir& work, const std::string& root, int proxyPort, int rows) {
    const std::string settings = work.file("配置文件-far-" + std::to_string(rows) + ".ini");
    toolkit::WriteSetting(settings, "配置项", "同时传输数", std::to_string(rows));
    auto a = OpenConnectedWindow(settings, proxyPort);
    const std::string out = work.Subdir("far-window-" + std::to_string(rows));
    a->ui.localPathCombo.SetEditText(out);
    if (!SelectOnly(*a, "small")) return -1;
    const auto start = Clock::now();
    app::QueueDownloadRequest(*a);
    const bool finished =
        PumpUntil([&] { return !app::TransferDriverRunning(*a) && app::QueuedRowCount(*a) == 0; }, 600);
    const double seconds = Seconds(start);
    app::StopTransferDriver(*a);
    a.reset();
    return finished && TreeVerdict(root + "/small", out + "/small") == "tree equal" ? seconds : -1;
}

// The window a 40 ms round trip away from vsftpd, against lftp.
bool BenchFar(const testsupport::TempDir& work, const std::string& root) {
    auto server = testsupport::RealServer::Start(ServerKind::Vsftpd, root, "bench", "bench");
    if (!server.ok()) {
        std::fprintf(stderr, "vsftpd did not start: %s\n", server.error().c_str());
        return false;
    }
    const Proxy proxy = StartProxy(server.port(), 20);
    if (proxy.port <= 0) {
        std::fprintf(stderr, "the delaying proxy did not start\n");
        StopProxy(proxy);
        return false;
    }
    const std::string port = std::to_string(proxy.port);
    const auto lftpMirror = [&](const std::string& name, const std::string& flags) {
        const std::string out = work.Subdir(name);
        const auto start = Clock::now();
        const bool ok = Run({"lftp", "-c",
                             "set net:max-retries 1; set ftp:ssl-allow false; open -u bench,bench -p " +
                                 port + " 127.0.0.1; mirror " + flags + "/small " + out + "/small"});
        const double seconds = Seconds(start);
        return ok && TreeVerdict(root + "/small", out + "/small") == "tree equal" ? seconds : -1;
    };
    const double window3 = FarWindow(work, root, proxy.port, 3);
    const double window1 = FarWindow(work, root, proxy.port, 1);
    const double lftp = lftpMirror("far-lftp", "");
    const double lftp3 = lftpMirror("far-lftp-p3", "-P 3 ");
    StopProxy(proxy);
    server.Stop();
    std::printf("vsftpd at a 40 ms round trip: 100 files of 4 KiB (negative: did not arrive whole)\n");
    std::printf("  window, 3 rows at once:  %8.3f s\n", window3);
    std::printf("  window, 1 row at a time: %8.3f s\n", window1);
    std::printf("  lftp mirror:             %8.3f s\n", lftp);
    std::printf("  lftp mirror -P 3:        %8.3f s\n", lftp3);
    std::printf("  ratio window (3) / lftp mirror:      %6.3f  (target at most 0.5)\n", window3 / lftp);
    std::printf("  ratio window (3) / lftp mirror -P 3: %6.3f\n", window3 / lftp3);
    std::printf("  ratio window (1) / lftp mirror:      %6.3f\n", window1 / lftp);
    std::fflush(stdout);
    return window3 > 0 && window1 > 0;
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
    for (int i = 0; i < 100; ++i)
        testsupport::WriteFile(root + "/small/f" + std::to_string(i) + ".bin", block + std::to_string(i));

    bool ok = true;
    // QFTP_BENCH_FAR_ONLY=1 runs the 40 ms case alone, QFTP_BENCH_FAR=0 leaves it out.
    const char* farOnly = std::getenv("QFTP_BENCH_FAR_ONLY");
    const char* far = std::getenv("QFTP_BENCH_FAR");
    if (far == nullptr || std::string(far) != "0") ok = BenchFar(work, root) && ok;
    if (farOnly != nullptr && std::string(farOnly) == "1") return ok ? 0 : 1;
    for (ServerKind kind : {ServerKind::Pyftpdlib, ServerKind::Vsftpd})
        ok = BenchServer(kind, work, root) && ok;
    return ok ? 0 : 1;
}
