/*
 * Runs a private Xvfb display for one test and drives windows on it through command-line tools
 * (xdotool, xwininfo, ImageMagick's import) and direct Xlib calls. XServer starts Xvfb and waits
 * until its socket accepts connections; AddTo then points an Environment at it. Every helper takes
 * that Environment, so they act on the display it names. Checked turns a failed command into
 * std::runtime_error, whereas the query helpers return empty or false, and FindWindow only waits.
 */
#include "tests/support/x_server.h"
#include "tests/support/unique_fd.h"
#include "tests/support/wait_for.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace sonavel::test {
namespace {

bool AcceptsConnections(const std::string& number) {
  const std::string path = "/tmp/.X11-unix/X" + number;
  const test::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zero-initialised and at most size − 1 bytes are copied, so sun_path stays
  // NUL-terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // A successful connect means the server listens, not just that the socket file exists.
  return connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

std::string RegexQuoted(const std::string& text) {
  std::string quoted;
  for (const char c : text) {
    // Escapes the regex metacharacters for xdotool's name search, so "a.b" becomes "a\.b" and
    // matches only a literal dot.
    if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) quoted += '\\';
    quoted += c;
  }
  return quoted;
}

test::CommandResult Checked(std::vector<std::string> argv, const test::Environment& env) {
  // Only the program and its first argument go into the message, e.g. "xwininfo -id"; argv must
  // not be empty.
  const std::string what = argv[0] + (argv.size() > 1 ? " " + argv[1] : "");
  test::CommandResult result = test::RunCommand(std::move(argv), env);
  if (result.status != 0) {
    throw std::runtime_error(what + " failed (" + std::to_string(result.status) +
                             "): " + result.err);
  }
  return result;
}

// The number after "LABEL:" in xwininfo's output.
int Field(const std::string& text, const std::string& label) {
  const auto at = text.find(label + ":");
  if (at == std::string::npos) throw std::runtime_error("xwininfo gave no " + label);
  // stoi skips the spaces after the colon and stops at the first non-digit.
  return std::stoi(text.substr(at + label.size() + 1));
}

}  // namespace

XServer::XServer() {
  // -displayfd 1 makes Xvfb choose a free display number and write it to stdout; -noreset keeps
  // the server from resetting when its last client disconnects.
  xvfb_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24",
                                         "-nolisten", "tcp", "-noreset"},
                test::Environment::Inherited());
  const auto number = xvfb_->WaitForLine(
      test::ChildProcess::kStdout,
      [](std::string_view line) {
        // Only an all-digit line is taken as the display number, so other output is ignored.
        return !line.empty() && line.find_first_not_of("0123456789") == std::string_view::npos;
      },
      milliseconds(10000));
  if (!number) {
    throw std::runtime_error("Xvfb did not report its display: " +
                             xvfb_->Output(test::ChildProcess::kStderr));
  }
  // The number may be printed before the socket accepts connections, so this waits for a working
  // connect.
  if (!test::WaitFor([&] { return AcceptsConnections(*number); }, milliseconds(5000))) {
    throw std::runtime_error("Xvfb :" + *number + " accepts no connections");
  }
  display_ = ":" + *number;
}

void XServer::AddTo(test::Environment& env) const {
  env.Set("DISPLAY", display_);
  // Unsetting these keeps clients on this display rather than the session's Wayland compositor,
  // authority file or session manager.
  env.Unset("WAYLAND_DISPLAY");
  env.Unset("XAUTHORITY");
  env.Unset("SESSION_MANAGER");
}

std::optional<std::string> FindWindow(const test::Environment& env, const std::string& title,
                                      milliseconds timeout) {
  std::optional<std::string> found;
  test::WaitFor(
      [&] {
        const test::CommandResult result = test::RunCommand(
            {"xdotool", "search", "--onlyvisible", "--name", "^" + RegexQuoted(title) + "$"}, env);
        std::istringstream lines(result.out);
        std::string line;
        while (std::getline(lines, line)) {
          if (!line.empty() && WindowTitle(env, line) == title) {
            found = line;
            return true;
          }
        }
        return false;
      },
      timeout, milliseconds(50));
  return found;
}

Geometry WindowGeometry(const test::Environment& env, const std::string& window) {
  const test::CommandResult result = Checked({"xwininfo", "-id", window}, env);
  Geometry geometry;
  geometry.x = Field(result.out, "Absolute upper-left X");
  geometry.y = Field(result.out, "Absolute upper-left Y");
  geometry.width = Field(result.out, "Width");
  geometry.height = Field(result.out, "Height");
  geometry.border = Field(result.out, "Border width");
  return geometry;
}

std::string WindowTitle(const test::Environment& env, const std::string& window) {
  // A window that vanished between search and query gives a nonzero status and so an empty title.
  test::CommandResult result = test::RunCommand({"xdotool", "getwindowname", window}, env);
  if (result.status != 0) return {};
  while (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
  return result.out;
}

bool WindowViewable(const test::Environment& env, const std::string& window) {
  const test::CommandResult result = test::RunCommand({"xwininfo", "-id", window}, env);
  return result.status == 0 && result.out.find("IsViewable") != std::string::npos;
}

void Click(const test::Environment& env, const std::string& window, int x, int y) {
  // The coordinates are relative to the window's top-left corner; button 1 is clicked there.
  Checked({"xdotool", "mousemove", "--window", window, std::to_string(x), std::to_string(y),
           "click", "1"},
          env);
}

void TypeText(const test::Environment& env, const std::string& text, int delayMs) {
  Checked({"xdotool", "type", "--delay", std::to_string(delayMs), "--", text}, env);
}

void PressKeys(const test::Environment& env, const std::string& keys) {
  // Pressed with 30 ms between keys, in xdotool's key-sequence form, e.g. "ctrl+c".
  Checked({"xdotool", "key", "--delay", "30", keys}, env);
}

struct DisplayCloser {
  // Closing the connection also destroys windows made on it, such as SelectedText's receiver.
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

DisplayPtr OpenDisplay(const test::Environment& env) {
  DisplayPtr display(XOpenDisplay(env.Get("DISPLAY").c_str()));
  if (!display) throw std::runtime_error("cannot open display " + env.Get("DISPLAY"));
  return display;
}

std::optional<std::string> SelectedText(const test::Environment& env, milliseconds timeout) {
  const DisplayPtr display = OpenDisplay(env);
  Display* d = display.get();
  // A window of our own to receive the selection; it goes with the connection.
  const Window receiver = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const Atom property = XInternAtom(d, "SONAVEL_E2E_SELECTION", False);
  // Asks the owner of PRIMARY to store its text as UTF8_STRING in `property` on `receiver`; the
  // answer arrives as a SelectionNotify event.
  XConvertSelection(d, XA_PRIMARY, XInternAtom(d, "UTF8_STRING", False), property, receiver,
                    CurrentTime);
  XFlush(d);
  std::optional<std::string> text;
  bool answered = false;
  test::WaitFor(
      [&] {
        while (!answered && XPending(d) > 0) {
          XEvent event;
          XNextEvent(d, &event);
          if (event.type != SelectionNotify) continue;
          answered = true;
          // None means the owner refused or nobody owns PRIMARY, so the result stays empty.
          if (event.xselection.property == None) break;
          Atom type;
          int format;
          unsigned long count, left;
          unsigned char* data = nullptr;
          // The length is counted in 32-bit units, so up to 4 MiB is read; True deletes the
          // property after reading.
          if (XGetWindowProperty(d, receiver, property, 0, 1 << 20, True, AnyPropertyType, &type,
                                 &format, &count, &left, &data) == Success &&
              data != nullptr) {
            // Only 8-bit data counts as text; other formats leave the result empty.
            if (format == 8) text.emplace(reinterpret_cast<const char*>(data), count);
            XFree(data);
          }
        }
        return answered;
      },
      timeout, milliseconds(5));
  return text;
}

void CloseWindow(const test::Environment& env, const std::string& window) {
  const DisplayPtr display = OpenDisplay(env);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = std::stoul(window);
  event.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  // WM_DELETE_WINDOW in WM_PROTOCOLS asks the client to close the window, just as a window
  // manager's close button does.
  event.xclient.data.l[0] =
      static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  if (XSendEvent(display.get(), event.xclient.window, False, NoEventMask, &event) == 0) {
    throw std::runtime_error("XSendEvent failed");
  }
  // Waits until the server has processed the event before the connection is closed.
  XSync(display.get(), False);
}

void SaveScreen(const test::Environment& env, const std::string& pngPath) {
  // Captures the whole root window, i.e. the full 1024×768 screen of this display.
  Checked({"import", "-window", "root", pngPath}, env);
}

}  // namespace sonavel::test
