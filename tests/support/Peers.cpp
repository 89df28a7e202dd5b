/*
 * Runs DCMTK tools and servers as child processes on loopback ports for tests, with small file,
 * port and network helpers. Spawn forks each program into its own process group and sends its
 * output to a log file. HasExited and StopProcessGroup watch and end that group without reaping it
 * early. RunTool runs a one-off program to its end or a time limit. DcmtkPeer starts storescp,
 * dcmqrscp or wlmscpfs through LaunchAndWait, which moves to a fresh port when the server dies at
 * start-up and waits until the process itself listens and answers C-ECHO. SilentListener accepts
 * connections and never answers.
 */
#include "tests/support/Peers.h"

#include "tests/support/PeersInternal.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dimse.h>
#include <dcmtk/dcmnet/diutil.h>
#include <dcmtk/oflog/oflog.h>

#include <sys/prctl.h>

#include "dicom/dcmtkAssociation.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tbtest {

namespace detail {

void EnsureDcmtkReady() {
    // call_once applies the settings once per process, even when tests reach here from several
    // threads.
    static std::once_flag once;
    std::call_once(once, [] {
        OFLog::configure(OFLogger::WARN_LOG_LEVEL);
        // Peers are not looked up by reverse DNS.
        dcmDisableGethostbyaddr.set(OFTrue);
        // A write to a socket the peer closed then returns an error instead of killing the test
        // process.
        std::signal(SIGPIPE, SIG_IGN);
        // The program makes its process-wide network settings at start-up,
        // before any thread runs; tests do it before the first peer.
        ConfigureNetworkTimeouts();
        if (!dcmDataDict.isDictionaryLoaded()) {
            ADD_FAILURE() << "DCMTK data dictionary is not loaded (DCMDICTPATH?)";
        }
    });
}

std::string ReadWholeFile(const std::string& path) {
    // A missing or unreadable file gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool WriteWholeFile(const std::string& path, const std::string& text) {
    // True only if opening, writing and closing all succeeded; an existing file is overwritten.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

} // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

// Spawns argv[0] (looked up in PATH) in a process group of its own, so that
// children it forks per association can be signalled together with it. The
// peer is killed by the kernel if the test process dies without running its
// destructors (a crash, or a time-out kill), so no peer outlives its test.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& logPath,
            const std::string& workDir, std::string* error) {
    // Everything the child needs is prepared here: between fork and exec it
    // may only make async-signal-safe calls.
    std::vector<char*> args;
    // The pointers reach into argv's strings, which outlive the exec.
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    const char* log = logPath.c_str();
    const char* dir = workDir.empty() ? nullptr : workDir.c_str();
    const pid_t parent = getpid();
    // The pipe is close-on-exec, so a successful exec closes the write end and the parent reads
    // end-of-file; a failing chdir or exec writes its errno instead.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        if (error) {
            *error = std::string("cannot start ") + argv[0] + ": " + std::strerror(errno);
        }
        return 0;
    }

    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died between fork and prctl, no death signal will come, so the child gives
        // up at once.
        if (getppid() != parent) {
            _exit(127);
        }
        // Stdin reads nothing, and stdout and stderr append to the log, which may already hold
        // earlier attempts.
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (in >= 0) {
            dup2(in, 0);
        }
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        int failure = 0;
        if (dir && chdir(dir) != 0) {
            failure = errno;
        }
        if (failure == 0) {
            // The test process ignores SIGPIPE; the servers get default
            // dispositions and an empty mask, as if started from a shell.
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGCHLD}) {
                sigaction(sig, &dfl, nullptr);
            }
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execvp(args[0], args.data());
            failure = errno;
        }
        ssize_t ignored = write(report[1], &failure, sizeof failure);
        (void)ignored;
        _exit(127);
    }
    // The parent's copy of the write end must be closed, or the read below would never see
    // end-of-file.
    close(report[1]);
    if (pid < 0) {
        const int e = errno;
        close(report[0]);
        if (error) {
            *error = std::string("cannot start ") + argv[0] + ": " + std::strerror(e);
        }
        return 0;
    }
    // Also from this side, so the group exists before anyone signals it.
    setpgid(pid, pid);
    int failure = 0;
    ssize_t n = 0;
    do {
        n = read(report[0], &failure, sizeof failure);
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    // A whole int means the start failed. The child has already exited, so it is reaped here, and
    // 0 stands for failure since no child has pid 0.
    if (n == static_cast<ssize_t>(sizeof failure)) {
        waitpid(pid, nullptr, 0);
        if (error) {
            *error = std::string("cannot start ") + argv[0] + ": " + std::strerror(failure);
        }
        return 0;
    }
    return pid;
}

// True once the child has exited; it is left unreaped (a zombie keeps its
// pid and process-group id from being reused until we call waitpid).
bool HasExited(pid_t pid) {
    siginfo_t info{};
    // WNOWAIT leaves the zombie in place. ECHILD, no such child, counts as exited.
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        return errno == ECHILD;
    }
    // With WNOHANG and nothing to report, si_pid keeps its zeroed value, so only an exited child
    // matches.
    return info.si_pid == pid;
}

// Ends the child's whole process group, bounded: SIGTERM, up to `graceMs`
// for the leader to exit, then SIGKILL for everything left, then reaps.
int StopProcessGroup(pid_t pid, int graceMs) {
    if (!HasExited(pid)) {
        // The negative pid signals every process in the group. With graceMs 0 the wait loop is
        // skipped and SIGKILL follows at once.
        kill(-pid, SIGTERM);
        auto deadline = Clock::now() + std::chrono::milliseconds(graceMs);
        while (!HasExited(pid) && Clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
    }
    // The leader is unreaped here, so -pid still names our group only.
    kill(-pid, SIGKILL);
    int status = 0;
    // Reaps the leader, retrying on interruption, and returns its status for WIFEXITED and
    // WEXITSTATUS.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

ProgramResult RunTool(const std::vector<std::string>& argv, const std::string& workDir,
                      int timeoutMs) {
    ProgramResult result;
    // An unset or empty TMPDIR falls back to /tmp.
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tbtest-run-XXXXXX";
    std::vector<char> logName(pattern.begin(), pattern.end());
    logName.push_back('\0');
    // mkstemp creates a unique log file; it is closed at once because the child opens it by name.
    int fd = mkstemp(logName.data());
    if (fd < 0) {
        result.output = "cannot create a log file";
        return result;
    }
    close(fd);
    std::string error;
    pid_t pid = Spawn(argv, logName.data(), workDir, &error);
    // When the start fails, finished stays false and output carries the reason.
    if (pid == 0) {
        unlink(logName.data());
        result.output = error;
        return result;
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!HasExited(pid) && Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    // Whether it finished is decided before the group is killed; the kill then ends anything the
    // tool left behind in its group.
    result.finished = HasExited(pid);
    int status = StopProcessGroup(pid, 0);
    // exitCode is set only for a normal exit in time; a time-out or a signal leaves the default.
    if (result.finished && WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    }
    result.output = detail::ReadWholeFile(logName.data());
    unlink(logName.data());
    return result;
}

std::string Join(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& a : argv) {
        // {"dump2dcm", "a", "b"} gives "dump2dcm a b", with no quoting: for messages only.
        text += (text.empty() ? "" : " ") + a;
    }
    return text;
}

// Inodes of sockets listening on `port` (IPv4 or IPv6).
std::set<std::string> ListeningInodes(int port) {
    std::set<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        // Each row holds the local address as hex "address:port", the state (0A is listening) and,
        // tenth, the socket's inode. Example: local "0100007F:2710" is port 10000.
        std::getline(in, line); // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            auto colon = local.rfind(':');
            if (colon == std::string::npos || state != "0A") {
                continue;
            }
            if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) {
                inodes.insert(inode);
            }
        }
    }
    return inodes;
}

// Whether the process itself holds the listening socket: an answer to C-ECHO
// alone could come from some other server that won the race for the port.
bool ProcessListensOn(pid_t pid, int port) {
    auto inodes = ListeningInodes(port);
    if (inodes.empty()) {
        return false;
    }
    std::error_code ec;
    // Each descriptor links to "socket:[inode]", and the substring strips the prefix and the
    // closing bracket. An unreadable directory, for a process already gone, gives false.
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code linkError;
        auto target = fs::read_symlink(entry.path(), linkError).string();
        if (!linkError && target.rfind("socket:[", 0) == 0) {
            if (inodes.count(target.substr(8, target.size() - 9)) != 0) {
                return true;
            }
        }
    }
    return false;
}

std::vector<std::string> RegularFilesIn(const std::string& folder) {
    std::vector<std::string> files;
    std::error_code ec;
    // A missing folder gives an empty list; sorting keeps the order stable between calls.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        std::error_code typeError;
        if (entry.is_regular_file(typeError)) {
            files.push_back(entry.path().string());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& workDir,
                         int timeoutMs) {
    // An empty command gives a default result, not finished.
    if (argv.empty()) {
        return {};
    }
    return RunTool(argv, workDir, timeoutMs);
}

// ---------------------------------------------------------------- TempDir

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tbtest-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // On failure path_ stays empty, and the destructor then removes nothing.
    if (mkdtemp(buffer.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp(" << pattern << ") failed: " << std::strerror(errno);
        return;
    }
    path_ = buffer.data();
}

TempDir::~TempDir() {
    if (!path_.empty()) {
        std::error_code ec;
        // Removal errors are swallowed, so a destructor never throws.
        fs::remove_all(path_, ec);
    }
}

const std::string& TempDir::Path() const {
    return path_;
}

std::string TempDir::File(const std::string& name) const {
    return path_ + "/" + name;
}

// ------------------------------------------------------------- free ports

int FreeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ADD_FAILURE() << "socket() failed: " << std::strerror(errno);
        return 0;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose. The socket is closed before returning, so another process can
    // take the port before it is used; LaunchAndWait retries for that reason.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    } else {
        ADD_FAILURE() << "cannot bind a loopback port: " << std::strerror(errno);
    }
    close(fd);
    return port;
}

// ---------------------------------------------------------- fixture files

std::string MakeDicomFile(const std::string& dir, const std::string& name,
                          const std::string& dumpText, const std::vector<std::string>& extraArgs) {
    std::string out = dir + "/" + name;
    // The dump text lies next to the output and is removed after the conversion, whatever its
    // outcome.
    std::string dump = out + ".dump-input";
    if (!detail::WriteWholeFile(dump, dumpText)) {
        ADD_FAILURE() << "cannot write " << dump;
        return {};
    }
    // The caller's options come before the input and output files.
    std::vector<std::string> argv = {"dump2dcm"};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    argv.push_back(dump);
    argv.push_back(out);
    ProgramResult result = RunTool(argv, dir, 30000);
    unlink(dump.c_str());
    // Success needs a finished run, exit code 0 and the output file; otherwise the result is
    // empty.
    if (!result.finished || result.exitCode != 0 || !fs::exists(out)) {
        ADD_FAILURE() << Join(argv) << " failed (exit " << result.exitCode << "):\n"
                      << result.output;
        return {};
    }
    return out;
}

// --------------------------------------------------------------- C-ECHO

bool EchoSucceeds(int port, const std::string& calledAET, int timeoutSeconds) {
    detail::EnsureDcmtkReady();
    T_ASC_Network* net = nullptr;
    // timeoutSeconds serves both as the connection timeout and as the DIMSE timeout of the echo.
    if (ASC_initializeNetwork(NET_REQUESTOR, 0, timeoutSeconds, &net).bad()) {
        return false;
    }
    T_ASC_Parameters* params = nullptr;
    T_ASC_Association* assoc = nullptr;
    bool ok = false;
    if (ASC_createAssociationParameters(&params, ASC_DEFAULTMAXPDU).good()) {
        std::string peer = "127.0.0.1:" + std::to_string(port);
        const char* syntaxes[] = {UID_LittleEndianExplicitTransferSyntax,
                                  UID_LittleEndianImplicitTransferSyntax};
        ASC_setAPTitles(params, "ECHOSCU", calledAET.c_str(), nullptr);
        ASC_setPresentationAddresses(params, "localhost", peer.c_str());
        ASC_addPresentationContext(params, 1, UID_VerificationSOPClass, syntaxes, 2);
        OFCondition cond = ASC_requestAssociation(net, params, &assoc);
        if (cond.good()) {
            bool echoed = false;
            // Exactly one proposed context, Verification, must have been accepted before an echo
            // is sent.
            if (ASC_countAcceptedPresentationContexts(params) == 1) {
                DIC_US status = 0;
                DcmDataset* statusDetail = nullptr;
                cond = DIMSE_echoUser(assoc, 1, DIMSE_NONBLOCKING, timeoutSeconds, &status,
                                      &statusDetail);
                delete statusDetail;
                echoed = cond.good();
                ok = echoed && status == STATUS_Success;
            }
            // A completed exchange is released even when the status was not success; anything else
            // is aborted.
            if (echoed) {
                ASC_releaseAssociation(assoc);
            } else {
                ASC_abortAssociation(assoc);
            }
        }
        // The association owns the parameters once it exists.
        if (assoc != nullptr) {
            ASC_destroyAssociation(&assoc);
        } else {
            ASC_destroyAssociationParameters(&params);
        }
    }
    ASC_dropNetwork(&net);
    return ok;
}

// -------------------------------------------------------------- DcmtkPeer

struct DcmtkPeer::Impl {
    // Owns every file the peer makes: folder, requests and log all lie inside it.
    TempDir temp;
    std::string tool;
    std::string aet;
    std::string folder;
    std::string requests;
    std::string logPath;
    int port = 0;
    pid_t pid = 0;
    // mutable so that the const Pid and Running can lock it.
    mutable std::mutex mutex; // guards pid against concurrent Stop()
    // Called before each start attempt with the chosen port; returns the
    // command line.
    std::function<std::vector<std::string>(int port)> commandFor;
};

DcmtkPeer::DcmtkPeer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stop runs before the members are destroyed, so the server ends before its temporary folder is
// removed.
DcmtkPeer::~DcmtkPeer() {
    Stop();
}

namespace {

constexpr int kAttempts = 3;
constexpr auto kStartTimeout = 10s;

// Starts the server and waits until it is ours and answers C-ECHO; a server
// that dies at once (typically: port taken after all) is retried on another
// port.
bool LaunchAndWait(DcmtkPeer::Impl& p) {
    detail::EnsureDcmtkReady();
    std::string failure;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        // A fresh port on each attempt.
        p.port = FreeLoopbackPort();
        if (p.port == 0) {
            return false;
        }
        // Called per attempt because the port is part of the command line, or, for dcmqrscp, of
        // the configuration it rewrites.
        auto argv = p.commandFor(p.port);
        {
            // The log receives a header per attempt, so a failure shows every try.
            std::ofstream log(p.logPath, std::ios::app);
            log << "### attempt " << attempt << ": " << Join(argv) << "\n";
        }
        std::string error;
        pid_t pid = Spawn(argv, p.logPath, p.temp.Path(), &error);
        if (pid == 0) {
            ADD_FAILURE() << error;
            return false;
        }
        {
            std::lock_guard lock(p.mutex);
            // The pid is published at once, so a Stop from another thread can end the server while
            // it starts.
            p.pid = pid;
        }
        auto deadline = Clock::now() + kStartTimeout;
        bool exited = false;
        while (Clock::now() < deadline) {
            if (HasExited(pid)) {
                exited = true;
                break;
            }
            // Listening is checked first, so only this process's answer counts; each echo may take
            // up to 2 s within the 10 s limit.
            if (ProcessListensOn(pid, p.port) && EchoSucceeds(p.port, p.aet, 2)) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        StopProcessGroup(pid, 1000);
        {
            std::lock_guard lock(p.mutex);
            p.pid = 0;
        }
        // A server that is still alive but silent is not retried; only an early exit moves on to
        // another port, up to three times.
        if (!exited) {
            failure = p.tool + " did not answer C-ECHO on port " + std::to_string(p.port) +
                      " within 10 s";
            break;
        }
        failure = p.tool + " exited during start-up";
    }
    ADD_FAILURE() << failure << "; log:\n" << detail::ReadWholeFile(p.logPath);
    return false;
}

// The tools take the caller's options after their own and the port last.
std::vector<std::string> WithExtraArgsAndPort(std::vector<std::string> argv,
                                              const std::vector<std::string>& extraArgs, int port) {
    // {"storescp", "-dhl"} with {"-v"} and 11112 gives "storescp -dhl -v 11112".
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    argv.push_back(std::to_string(port));
    return argv;
}

std::unique_ptr<DcmtkPeer::Impl> NewImpl(const std::string& tool, const std::string& aet,
                                         const std::string& folderName) {
    auto impl = std::make_unique<DcmtkPeer::Impl>();
    impl->tool = tool;
    impl->aet = aet;
    impl->folder = impl->temp.File(folderName);
    impl->requests = impl->temp.File("requests");
    impl->logPath = impl->temp.File(tool + ".log");
    std::error_code ec;
    // Errors are ignored here; a missing folder shows up later, when the server cannot use it.
    fs::create_directories(impl->folder, ec);
    fs::create_directories(impl->requests, ec);
    return impl;
}

} // namespace

std::unique_ptr<DcmtkPeer> DcmtkPeer::StartStoreScp(const std::string& aet,
                                                    const std::vector<std::string>& extraArgs) {
    auto impl = NewImpl("storescp", aet, "received");
    std::string folder = impl->folder;
    // The lambda copies the values it needs, since impl is moved into the peer below.
    impl->commandFor = [aet, folder, extraArgs](int port) {
        return WithExtraArgsAndPort({"storescp", "-dhl", "--aetitle", aet, "-od", folder},
                                    extraArgs, port);
    };
    std::unique_ptr<DcmtkPeer> peer(new DcmtkPeer(std::move(impl)));
    // When the launch fails, the peer is destroyed, and its Stop finds no pid left.
    if (!LaunchAndWait(*peer->impl_)) {
        return nullptr;
    }
    return peer;
}

std::unique_ptr<DcmtkPeer> DcmtkPeer::StartQrScp(const std::string& aet,
                                                 const std::vector<std::string>& dicomFiles,
                                                 const std::vector<std::string>& extraArgs) {
    auto impl = NewImpl("dcmqrscp", aet, "db");
    std::string folder = impl->folder;
    // The peer keeps its own copies so that it does not depend on the
    // lifetime of the caller's files.
    std::vector<std::string> indexArgs = {"dcmqridx", folder};
    for (size_t i = 0; i < dicomFiles.size(); ++i) {
        // Copies are named 1.dcm, 2.dcm and so on, in the caller's order, and all are indexed in
        // one dcmqridx run.
        std::string copy = folder + "/" + std::to_string(i + 1) + ".dcm";
        std::error_code ec;
        if (!fs::copy_file(dicomFiles[i], copy, fs::copy_options::overwrite_existing, ec)) {
            ADD_FAILURE() << "cannot copy " << dicomFiles[i] << ": " << ec.message();
            return nullptr;
        }
        indexArgs.push_back(copy);
    }
    if (!dicomFiles.empty()) {
        ProgramResult indexed = RunTool(indexArgs, impl->temp.Path(), 30000);
        if (!indexed.finished || indexed.exitCode != 0) {
            ADD_FAILURE() << Join(indexArgs) << " failed (exit " << indexed.exitCode << "):\n"
                          << indexed.output;
            return nullptr;
        }
    }
    std::string config = impl->temp.File("dcmqrscp.cfg");
    // The configuration is rewritten on every attempt, because the port is in it; the AE table
    // points the AE title at the peer's own folder.
    impl->commandFor = [aet, folder, config, extraArgs](int port) {
        std::ostringstream cfg;
        cfg << "NetworkTCPPort  = " << port << "\n"
            << "MaxPDUSize      = 16384\n"
            << "MaxAssociations = 16\n"
            << "HostTable BEGIN\nHostTable END\n"
            << "VendorTable BEGIN\nVendorTable END\n"
            << "AETable BEGIN\n"
            << aet << "  " << folder << "  RW (200, 1024mb) ANY\n"
            << "AETable END\n";
        detail::WriteWholeFile(config, cfg.str());
        // Not --single-process: 3.6.7 crashes after the first association in
        // that mode. Per-association children share the process group.
        return WithExtraArgsAndPort({"dcmqrscp", "-dhl", "-c", config}, extraArgs, port);
    };
    std::unique_ptr<DcmtkPeer> peer(new DcmtkPeer(std::move(impl)));
    if (!LaunchAndWait(*peer->impl_)) {
        return nullptr;
    }
    return peer;
}

std::unique_ptr<DcmtkPeer> DcmtkPeer::StartWlmScp(const std::string& aet,
                                                  const std::vector<std::string>& worklistDumps,
                                                  const std::vector<std::string>& extraArgs) {
    auto impl = NewImpl("wlmscpfs", aet, "worklists");
    std::string folder = impl->folder;
    // Worklists live in a subfolder named after the AE title that wlmscpfs is called with.
    std::string aeFolder = folder + "/" + aet;
    std::error_code ec;
    fs::create_directories(aeFolder, ec);
    // wlmscpfs takes a read lock on this file before every query.
    if (!detail::WriteWholeFile(aeFolder + "/lockfile", "")) {
        ADD_FAILURE() << "cannot create " << aeFolder << "/lockfile";
        return nullptr;
    }
    for (size_t i = 0; i < worklistDumps.size(); ++i) {
        // Each dump becomes 1.wl, 2.wl and so on; any failed conversion makes the start fail.
        if (MakeDicomFile(aeFolder, std::to_string(i + 1) + ".wl", worklistDumps[i]).empty()) {
            return nullptr;
        }
    }
    bool ownRequestFolder = false;
    for (const auto& arg : extraArgs) {
        // When the caller gives a request folder, the default -rfp is left out, so the option is
        // not given twice.
        ownRequestFolder = ownRequestFolder || arg == "-rfp" || arg == "--request-file-path";
    }
    std::string requests = impl->requests;
    impl->commandFor = [folder, requests, ownRequestFolder, extraArgs](int port) {
        std::vector<std::string> argv = {"wlmscpfs", "-dhl", "-dfp", folder};
        if (!ownRequestFolder) {
            argv.insert(argv.end(), {"-rfp", requests});
        }
        return WithExtraArgsAndPort(std::move(argv), extraArgs, port);
    };
    std::unique_ptr<DcmtkPeer> peer(new DcmtkPeer(std::move(impl)));
    if (!LaunchAndWait(*peer->impl_)) {
        return nullptr;
    }
    return peer;
}

int DcmtkPeer::Port() const {
    // The port of the last start attempt.
    return impl_->port;
}

const std::string& DcmtkPeer::Aet() const {
    return impl_->aet;
}

pid_t DcmtkPeer::Pid() const {
    std::lock_guard lock(impl_->mutex);
    // 0 after Stop or a failed start.
    return impl_->pid;
}

const std::string& DcmtkPeer::Folder() const {
    return impl_->folder;
}

std::string DcmtkPeer::Log() const {
    return detail::ReadWholeFile(impl_->logPath);
}

std::vector<std::string> DcmtkPeer::ReceivedFiles() const {
    return RegularFilesIn(impl_->folder);
}

void DcmtkPeer::Stop() {
    // The lock is held through the whole stop, so a concurrent second Stop waits and then finds
    // pid 0. The server gets up to 3 s after SIGTERM.
    std::lock_guard lock(impl_->mutex);
    if (impl_->pid != 0) {
        StopProcessGroup(impl_->pid, 3000);
        impl_->pid = 0;
    }
}

const std::string& DcmtkPeer::RequestFilesFolder() const {
    return impl_->requests;
}

std::vector<std::string> DcmtkPeer::RequestFiles() const {
    return RegularFilesIn(impl_->requests);
}

bool DcmtkPeer::Running() const {
    std::lock_guard lock(impl_->mutex);
    // An exited but not yet reaped server counts as not running.
    return impl_->pid != 0 && !HasExited(impl_->pid);
}

// --------------------------------------------------------- SilentListener

struct SilentListener::Impl {
    int listenFd = -1;
    int port = 0;
    int wakeFd[2] = {-1, -1}; // written to by the destructor to end the thread
    std::atomic<int> accepted{0};
    std::vector<int> connections; // only touched by the thread
    std::thread thread;

    void Run() {
        for (;;) {
            pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd[0], POLLIN, 0}};
            // The 200 ms timeout only bounds each wait; the loop ends when the wake pipe is
            // readable or poll fails with anything other than EINTR.
            int n = poll(fds, 2, 200);
            if (n < 0 && errno != EINTR) {
                break;
            }
            if (fds[1].revents != 0) {
                break;
            }
            if (fds[0].revents & POLLIN) {
                int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    // Accepted connections stay open and are never read, so a client's request
                    // goes unanswered until the listener is destroyed.
                    connections.push_back(fd);
                    ++accepted;
                }
            }
        }
        for (int fd : connections) {
            close(fd);
        }
        connections.clear();
    }
};

SilentListener::SilentListener() : impl_(std::make_unique<Impl>()) {
    detail::EnsureDcmtkReady();
    if (pipe2(impl_->wakeFd, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2 failed: " << std::strerror(errno);
        return;
    }
    impl_->listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to the port the kernel picks and listening on this same socket leaves no gap for
    // another process.
    addr.sin_port = 0; // the kernel's choice cannot race with anyone
    socklen_t len = sizeof addr;
    // On any failure no thread starts and the port stays 0; the destructor then only closes
    // descriptors.
    if (impl_->listenFd < 0 ||
        bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(impl_->listenFd, 16) != 0 ||
        getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ADD_FAILURE() << "SilentListener cannot listen: " << std::strerror(errno);
        return;
    }
    impl_->port = ntohs(addr.sin_port);
    // The thread starts last, once the socket listens.
    impl_->thread = std::thread([this] { impl_->Run(); });
}

SilentListener::~SilentListener() {
    if (impl_->thread.joinable()) {
        // One byte wakes the poll. The thread is joined before the descriptors are closed, so it
        // never polls a closed one.
        char byte = 1;
        while (write(impl_->wakeFd[1], &byte, 1) < 0 && errno == EINTR) {
        }
        impl_->thread.join();
    }
    for (int fd : {impl_->listenFd, impl_->wakeFd[0], impl_->wakeFd[1]}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

int SilentListener::Port() const {
    // 0 when setup failed.
    return impl_->port;
}

int SilentListener::AcceptedCount() const {
    return impl_->accepted.load();
}

// Replaces every "{key}" in text.
std::string Fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [key, value] : values) {
        const std::string mark = "{" + key + "}";
        // Every occurrence is replaced, key by key in the given order. Example: "W{n}" with n "3"
        // gives "W3".
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at))
            text.replace(at, mark.size(), value);
    }
    return text;
}

// A worklist item with every attribute wlmscpfs insists on.
std::string WorklistItem(const std::string& charset, const std::string& name, const std::string& n,
                         const std::string& accession) {
    // A flat-style dump with explicit item and delimiter lines, which StartWlmScp's callers can
    // pass as worklist dumps. n goes into the patient ID, study UID, step ID and procedure ID, so
    // items made with different n differ. The bare "LO" and "LT" lines give attributes that are
    // present with no value.
    return Fill(R"((0008,0005) CS [{cs}]
(0008,0050) SH [{acc}]
(0010,0010) PN [{name}]
(0010,0020) LO [W{n}]
(0010,0030) DA [19800101]
(0010,0040) CS [F]
(0020,000d) UI [1.2.826.0.1.3680043.10.743.99.{n}]
(0032,1032) PN [Ref^Phys]
(0032,1060) LO [Documents]
(0040,0100) SQ
(fffe,e000) -
(0008,0060) CS [OT]
(0040,0001) AE [SCANNER]
(0040,0002) DA [20240301]
(0040,0003) TM [080000]
(0040,0006) PN [Perf^Phys]
(0040,0007) LO [Scan]
(0040,0009) SH [SPS{n}]
(0040,0010) SH [STN1]
(0040,0011) SH [LOC1]
(0040,0012) LO
(0040,0400) LT
(fffe,e00d) -
(fffe,e0dd) -
(0040,1001) SH [RP{n}]
(0040,1003) SH [LOW]
)",
                {{"cs", charset}, {"acc", accession}, {"name", name}, {"n", n}});
}

} // namespace tbtest
