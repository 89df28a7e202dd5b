// The program itself under a virtual X server: it starts, shows its main
// window, ends when that window's close box is used, and leaves its settings
// file beside itself.
#include "tests/support/ChildProgram.h"
#include "tests/support/Peers.h"
#include "tests/test_settings_support.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using tbtest::SpawnProgram;
using tbtest::WaitForExit;

// Used both by the display's destructor and by TearDown, each of which may pass -1 when nothing
// was started or the process was already reaped.
void Stop(pid_t pid) {
    tbtest::StopProgram(pid);
}

// An X server of our own on a display number it picks itself.
class VirtualDisplay {
  public:
    // Given -displayfd, Xvfb picks a free display number and writes it with a newline to the write
    // end of the pipe. -nolisten tcp keeps it off the network, and the screen is 1280x1024 at
    // 24-bit depth. If pipe fails, nothing starts and the name stays empty.
    VirtualDisplay(const tbtest::TempDir& dir) {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid_ = SpawnProgram({"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp",
                             "-screen", "0", "1280x1024x24"},
                            {}, "", dir.File("xvfb.log"), fds[1]);
        // Our copy of the write end is closed so that, once Xvfb exits or closes its own copy,
        // read returns 0 instead of waiting.
        close(fds[1]);
        pollfd p{fds[0], POLLIN, 0};
        std::string number;
        const auto end = Clock::now() + 20s;
        // The number may arrive in pieces, so reads accumulate until a newline comes or 20 seconds
        // pass; poll waits at most 200 ms so the deadline is checked between reads.
        while (Clock::now() < end && number.find('\n') == std::string::npos) {
            if (poll(&p, 1, 200) > 0) {
                char buffer[16];
                const ssize_t n = read(fds[0], buffer, sizeof buffer);
                if (n <= 0)
                    break;
                number.append(buffer, static_cast<size_t>(n));
            }
        }
        close(fds[0]);
        // "5\n" gives ":5". Without a full line the name stays empty, and SetUp reports that along
        // with the Xvfb log.
        if (number.find('\n') != std::string::npos)
            name_ = ":" + number.substr(0, number.find('\n'));
    }
    ~VirtualDisplay() { Stop(pid_); }
    const std::string& Name() const { return name_; }

  private:
    pid_t pid_ = -1;
    std::string name_;
};

// The EWMH _NET_WM_NAME is read first as UTF8_STRING, up to 1024 32-bit units; WM_NAME through
// XFetchName is the fallback when that yields nothing. Both results are allocated by Xlib and
// released with XFree.
std::string WindowName(Display* display, Window window) {
    const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string name;
    if (XGetWindowProperty(display, window, netName, 0, 1024, False, utf8, &type, &format, &count,
                           &after, &data) == Success &&
        data) {
        name.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    if (name.empty()) {
        char* plain = nullptr;
        if (XFetchName(display, window, &plain) && plain) {
            name = plain;
            XFree(plain);
        }
    }
    return name;
}

// The top-level window with this caption, or None.
Window FindWindow(Display* display, const std::string& caption) {
    // Only direct children of the root are looked at, in the stacking order XQueryTree returns,
    // and only mapped, viewable ones count, so a window that exists but is hidden does not match.
    Window root = DefaultRootWindow(display), parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    Window found = None;
    if (!XQueryTree(display, root, &root, &parent, &children, &count))
        return None;
    for (unsigned int i = 0; i < count && found == None; ++i) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display, children[i], &attributes) &&
            attributes.map_state == IsViewable && WindowName(display, children[i]) == caption)
            found = children[i];
    }
    if (children)
        XFree(children);
    return found;
}

// What the close box of the title bar does: the window manager asks the
// window to close itself.
void PressCloseBox(Display* display, Window window) {
    // A WM_PROTOCOLS client message with WM_DELETE_WINDOW in its first word. It is sent with an
    // empty event mask, so it goes to the client that created the window. XFlush pushes it out at
    // once, because the test then only waits for the process to end.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

// Settings written before start: a calling AE title and a grid whose row count of 3 includes the
// header row, with one worklist destination and one storage destination, both on 127.0.0.1.
constexpr const char* kSettings = "[DicomOptions]\r\n"
                                  "LECallingAET_Text=TALLOWBROOK\r\n"
                                  "StringGrid1_RowCount=3\r\n"
                                  "Cell_0_0=Description\r\nCell_0_1=Host\r\nCell_0_2=Port\r\n"
                                  "Cell_0_3=AE Title\r\nCell_0_4=Type\r\n"
                                  "Cell_1_0=Worklist\r\nCell_1_1=127.0.0.1\r\nCell_1_2=1\r\n"
                                  "Cell_1_3=WORKLIST\r\nCell_1_4=Query - MWL\r\n"
                                  "Cell_2_0=Archive\r\nCell_2_1=127.0.0.1\r\nCell_2_2=1\r\n"
                                  "Cell_2_3=ARCHIVE\r\nCell_2_4=Storage\r\n";

// A copy of the program in a folder of its own (so its settings file lands
// there) on a virtual display.
class ProgramTest : public ::testing::Test {
  protected:
    // The program must already be built. SANE_CONFIG_DIR, set in Launch, points at a dll.conf that
    // names no backend. The fixture's own X connection is what finds and closes the program's
    // windows.
    void SetUp() override {
        const std::filesystem::path program = TALLOWBROOK_PROGRAM;
        ASSERT_TRUE(std::filesystem::exists(program)) << program;
        ASSERT_FALSE(xserver_.Name().empty()) << tbtest::ReadBytes(dir_.File("xvfb.log"));
        copy_ = dir_.File("tallowbrook");
        std::filesystem::copy_file(program, copy_);
        std::filesystem::create_directory(dir_.File("sane"));
        std::ofstream(dir_.File("sane/dll.conf")) << "# no scanner\n";
        display_ = XOpenDisplay(xserver_.Name().c_str());
        ASSERT_NE(display_, nullptr);
    }
    // pid_ is -1 once the program was reaped, so only a program that is still running is stopped
    // here.
    void TearDown() override {
        if (display_)
            XCloseDisplay(display_);
        Stop(pid_);
    }

    // wrapper: a command that runs the program (its arguments first).
    void Launch(const std::vector<std::string>& extraEnv = {},
                std::vector<std::string> wrapper = {}) {
        // HOME and XDG_CONFIG_HOME point into the temporary folder so that no user's files are
        // read or written, and QT_QPA_PLATFORM puts Qt on the X server.
        std::vector<std::string> env{"DISPLAY=" + xserver_.Name(), "QT_QPA_PLATFORM=xcb",
                                     "SANE_CONFIG_DIR=" + dir_.File("sane"), "HOME=" + dir_.Path(),
                                     "XDG_CONFIG_HOME=" + dir_.File("config")};
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        // The copy goes after the wrapper's own words, so {"prlimit", "--fsize=N"} becomes prlimit
        // --fsize=N followed by the copy. It runs in the temporary folder, with its output in
        // program.log.
        wrapper.push_back(copy_);
        pid_ = SpawnProgram(wrapper, env, dir_.Path(), dir_.File("program.log"));
        ASSERT_GT(pid_, 0);
    }

    // The shown window with this caption, or None once the limit passed or
    // the program ended.
    Window WaitForWindow(const std::string& caption) {
        // Checks every 100 ms for up to 60 seconds. The WNOHANG reap ends the wait early when the
        // program has died, and pid_ becomes -1 so that TearDown does not stop a reaped process.
        const auto end = Clock::now() + 60s;
        while (Clock::now() < end) {
            if (const Window window = FindWindow(display_, caption); window != None)
                return window;
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(100ms);
        }
        return None;
    }

    // The exit status once the program ended by itself.
    std::optional<int> ExitStatus() {
        // On time-out the optional is empty and pid_ is kept, so TearDown stops the program.
        const std::optional<int> status = WaitForExit(pid_, 60s);
        if (status)
            pid_ = -1;
        return status;
    }

    std::string Log() const { return tbtest::ReadBytes(dir_.File("program.log")); }

    // dir_ is declared before xserver_ so it exists when the display is built from it. Members are
    // destroyed in reverse order, so Xvfb stops before dir_ goes, and TearDown has already closed
    // the fixture's X connection before either.
    tbtest::TempDir dir_;
    VirtualDisplay xserver_{dir_};
    std::string copy_;
    Display* display_ = nullptr;
    pid_t pid_ = -1;
};

TEST_F(ProgramTest, StartsShowsItsWindowAndEndsByItsCloseBox) {
    // Binary mode keeps the CRLF line ends as written.
    std::ofstream(dir_.File("Tallowbrook.ini"), std::ios::binary) << kSettings;
    Launch();
    const Window window = WaitForWindow("Select Patient and Study");
    ASSERT_NE(window, None) << "no main window; the program said:\n" << Log();
    // Nothing stands in front of the main window: with both destinations
    // set up there is nothing to tell.
    EXPECT_EQ(FindWindow(display_, "Tallowbrook"), None);

    PressCloseBox(display_, window);
    const std::optional<int> status = ExitStatus();
    ASSERT_TRUE(status.has_value()) << "still running after its close box";
    EXPECT_EQ(*status, 0) << Log();

    // Besides the kept [DicomOptions], the file rewritten at exit must hold saved queries, the
    // chosen query destination and a window position.
    const std::string settings = tbtest::ReadBytes(dir_.File("Tallowbrook.ini"));
    EXPECT_NE(settings.find("[SavedQueries]"), std::string::npos) << settings;
    EXPECT_NE(settings.find("CBQueryDestinations_Text=Worklist"), std::string::npos) << settings;
    EXPECT_NE(settings.find("NormPos="), std::string::npos) << settings;
    EXPECT_NE(settings.find("[DicomOptions]"), std::string::npos) << settings;
}

// Under a file size limit smaller than the settings it saves at its end,
// the program still ends normally: the save fails, the earlier file stays
// as it was, and no cut temporary file is left beside it.
TEST_F(ProgramTest, FileSizeLimitKeepsTheEarlierSettingsAndEndsNormally) {
    std::ofstream(dir_.File("Tallowbrook.ini"), std::ios::binary) << kSettings;
    // The limit is the size of the current file plus 16 bytes, so the earlier file fits but the
    // larger save at exit does not.
    Launch({}, {"prlimit", "--fsize=" + std::to_string(std::strlen(kSettings) + 16)});
    const Window window = WaitForWindow("Select Patient and Study");
    ASSERT_NE(window, None) << "no main window; the program said:\n" << Log();
    PressCloseBox(display_, window);
    const std::optional<int> status = ExitStatus();
    ASSERT_TRUE(status.has_value()) << "still running after its close box";
    EXPECT_EQ(*status, 0) << Log();
    // Byte for byte as it was written before the start.
    EXPECT_EQ(tbtest::ReadBytes(dir_.File("Tallowbrook.ini")), kSettings);
    // Any entry whose name contains Tallowbrook.ini.tmp fails the test.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.Path()))
        EXPECT_EQ(entry.path().filename().string().find("Tallowbrook.ini.tmp"), std::string::npos)
            << entry.path();
}

TEST_F(ProgramTest, WithoutTheDataDictionarySaysWhyAndStops) {
    // The dictionary path names a file that does not exist. The program must show a box captioned
    // Tallowbrook, log the reason and never show its main window. It must also exit non-zero and
    // write no settings file, since none was there before.
    Launch({"DCMDICTPATH=" + dir_.File("missing/dicom.dic")});
    const Window box = WaitForWindow("Tallowbrook");
    ASSERT_NE(box, None) << "no message; the program said:\n" << Log();
    EXPECT_NE(Log().find("data dictionary"), std::string::npos) << Log();
    EXPECT_EQ(FindWindow(display_, "Select Patient and Study"), None);
    PressCloseBox(display_, box);
    const std::optional<int> status = ExitStatus();
    ASSERT_TRUE(status.has_value()) << "still running after the message";
    EXPECT_NE(*status, 0);
    EXPECT_FALSE(std::filesystem::exists(dir_.File("Tallowbrook.ini")));
}

} // namespace
