// Session creation from a URL: scheme, host, port, path decoding, the
// user:password@host override and the transfer type chosen by extension.
#include "downlib/session.h"

#include <algorithm>
#include <cctype>

#include "downlib/url_path.h"

namespace downlib {
namespace {

constexpr std::size_t kCredentialLimit = 255;  // a 256-byte field with terminator

int CodeSum(const std::string& text, std::size_t from, std::size_t count) {
    if (text.size() < from + count) return -1;
    int sum = 0;
    for (std::size_t i = from; i < from + count; ++i) sum += static_cast<unsigned char>(text[i]);
    return sum;
}

// Leading blanks, an optional sign, then digits; like the toolkit's conversion.
long ToNumber(const std::string& text, std::size_t from) {
    std::size_t i = from;
    while (i < text.size() && text[i] == ' ') ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > 0xFFFFFFFL) break;  // only the low 16 bits are kept anyway
    }
    return negative ? -value : value;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool StartsWithFtp(const std::string& url) {
    return url.size() >= 6 && std::tolower(static_cast<unsigned char>(url[0])) == 'f' &&
           std::tolower(static_cast<unsigned char>(url[1])) == 't' &&
           std::tolower(static_cast<unsigned char>(url[2])) == 'p' && url.compare(3, 3, "://") == 0;
}

bool StartsWith(const std::string& lower, const char* prefix) { return lower.rfind(prefix, 0) == 0; }

// The port of a URL's host part: after the colon that follows the user
// information, when there is any.
long PortOf(const std::string& host, long defaultPort) {
    std::size_t colon = host.find(':');
    if (colon == std::string::npos) return defaultPort;
    if (std::size_t at = host.rfind('@'); at != std::string::npos) {
        std::size_t portColon = host.find(':', at);
        return portColon == std::string::npos ? 21 : ToNumber(host, portColon + 1);
    }
    return ToNumber(host, colon + 1);
}

// "ftp://user:password@host/..." overrides the given credentials.
void ApplyUserInfo(TransferSession& session, const std::string& host) {
    std::size_t at = host.rfind('@');
    if (at == std::string::npos) return;
    std::string userInfo = host.substr(0, at);
    std::size_t colon = userInfo.find(':');
    std::string user = userInfo.substr(0, colon);
    std::string password = colon == std::string::npos ? std::string() : userInfo.substr(colon + 1);
    if (user.size() > kCredentialLimit || password.size() > kCredentialLimit) return;
    session.user = user;
    session.password = password;
    std::string rest = host.substr(at + 1);
    session.host = rest.substr(0, rest.find(':'));
}

}  // namespace

bool SessionConnection::StopRequested() const { return Run() == RunFlag::StopAsked || session->StopRaised(); }

bool SessionConnection::AskStop() {
    RunFlag expected = RunFlag::Running;
    return runFlag_.compare_exchange_strong(expected, RunFlag::StopAsked);
}

void SessionConnection::CutSockets() const {
    control.Shutdown();
    data.Shutdown();
    listening.Shutdown();
}

void TransferSession::RequestStop() {
    phase_ = StopPhase::Stopping;
    stopFlag_ = StopFlag::Raised;
    std::lock_guard lock(connectionListLock);
    for (auto& connection : connections) connection->AskStop();
}

SessionConnection& TransferSession::AddConnection() {
    std::lock_guard lock(connectionListLock);
    connections.push_front(std::make_unique<SessionConnection>(*this));
    return *connections.front();
}

SessionConnection* TransferSession::FirstConnection() {
    std::lock_guard lock(connectionListLock);
    return connections.empty() ? nullptr : connections.back().get();
}

std::optional<SchemeInfo> RecognizeScheme(const std::string& url) {
    std::string lower = url;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.empty()) return std::nullopt;
    // The FTP-over-TLS schemes: explicit TLS that must succeed, and implicit TLS.
    if (StartsWith(lower, "ftpes://")) return SchemeInfo{Protocol::Ftp, 21, 8, TlsMode::Required};
    if (StartsWith(lower, "ftps://")) return SchemeInfo{Protocol::Ftp, 990, 7, TlsMode::Implicit};
    char first = lower[0];
    if (first == 'h' && CodeSum(lower, 1, 6) == 496) return SchemeInfo{Protocol::Http, 80, 7, std::nullopt};
    if (first == 'f' && CodeSum(lower, 1, 5) == 380) return SchemeInfo{Protocol::Ftp, 21, 6, std::nullopt};
    if (first == 'm') {
        if (CodeSum(lower, 1, 5) == 376) return SchemeInfo{Protocol::Mms, 1755, 6, std::nullopt};
        if (CodeSum(lower, 1, 6) == 492) return SchemeInfo{Protocol::Mms, 1755, 7, std::nullopt};
    }
    if (first == 'r' && CodeSum(lower, 1, 6) == 495) return SchemeInfo{Protocol::Rtsp, 554, 7, std::nullopt};
    return std::nullopt;
}

std::string DecodeUrlPath(const std::string& path) {
    if (path.size() > kLongestUrlPath) return path;
    std::string out;
    for (std::size_t i = 0; i < path.size() && out.size() < kLongestRemotePath; ++i) {
        char c = path[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            if (i + 2 >= path.size()) break;  // fewer than two characters left
            int high = HexValue(path[i + 1]);
            int low = HexValue(path[i + 2]);
            if (high < 0 || low < 0) {
                out += c;  // not an escape: keep the "%" as it is
                continue;
            }
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

int ResolveTransferType(int mode, const std::string& name, const std::string& extensionList) {
    if (mode != 3) return mode;
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return 2;
    return extensionList.find(name.substr(dot)) != std::string::npos ? 1 : 2;
}

std::unique_ptr<TransferSession> CreateSession(const TaskParam& param, TaskUse use) {
    const std::string& url = param.url;
    std::optional<SchemeInfo> scheme = RecognizeScheme(url);
    if (!scheme) return nullptr;
    std::size_t slash = url.find('/', scheme->prefixLength);
    if (slash == std::string::npos || slash == scheme->prefixLength) return nullptr;
    std::string host = url.substr(scheme->prefixLength, slash - scheme->prefixLength);

    long port = PortOf(host, scheme->defaultPort);
    // The other protocols are not part of this client.
    if (scheme->protocol != Protocol::Ftp) return nullptr;

    auto session = std::make_unique<TransferSession>();
    session->protocol = scheme->protocol;
    session->use = use;
    session->port = static_cast<std::uint16_t>(port & 0xFFFF);
    session->localPath = param.localPath;
    session->localBase = param.localBase;
    session->connectTimeout = param.connectTimeout;
    session->sendTimeout = param.sendTimeout;
    session->replyTimeout = param.replyTimeout;
    session->stopWait = param.stopWait;
    session->retryCount = std::max(param.retryCount, 0);
    session->logCallback = param.logCallback;
    session->taskCallback = param.taskCallback;
    session->extensionList = param.extensionList;
    session->connectionsWanted = param.connections < 1 ? 1 : param.connections;
    session->blockSizeOverride = param.blockSizeOverride < 0 ? 0 : param.blockSizeOverride;
    session->downloadBlockSize = param.downloadBlockSize;
    session->uploadBlockSize = param.uploadBlockSize;
    session->taskFlags = param.flags & 0xFF;
    session->workerText = param.workerText;

    session->host = host.substr(0, host.find(':'));
    session->path = DecodeUrlPath(url.substr(slash));
    session->user = param.user;
    session->password = param.password;

    if (StartsWithFtp(url) || scheme->tls) ApplyUserInfo(*session, host);
    session->tlsMode = scheme->tls.value_or(param.tls);
    session->tlsTrust = param.tlsTrust;
    if (session->tlsMode != TlsMode::Off) {
        session->tlsContext = TlsContext::Shared();
        if (!session->tlsContext) return nullptr;
    }
    if (session->host.empty()) return nullptr;
    std::string typeName = use == TaskUse::Upload ? param.localPath : url;
    session->transferTypeMode = ResolveTransferType(param.transferTypeMode, typeName, param.extensionList);
    return session;
}

}  // namespace downlib
