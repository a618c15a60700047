// The Windows capture engine under wine: the target list, and a run where the capture classes
// are not registered ends with the message for an unavailable native capture, not a crash.
#include <windows.h>

#include <thread>

#include <gtest/gtest.h>

#include "desktop/capture/bridge.h"
#include "desktop/capture/engine.h"
#include "desktop/capture/win_targets.h"

namespace desktop {
namespace {

// The class is registered on the first call only, as the static is initialised once; registering
// the same name again would fail. The caller owns the window and must destroy it.
HWND makeWindow(const wchar_t* title, DWORD exStyle, bool visible) {
  static bool registered = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"CaptureTargetTest";
    return RegisterClassW(&wc) != 0;
  }();
  EXPECT_TRUE(registered);
  HWND w = CreateWindowExW(exStyle, L"CaptureTargetTest", title, WS_OVERLAPPEDWINDOW, 10, 10, 200, 100, nullptr,
                           nullptr, GetModuleHandleW(nullptr), nullptr);
  if (visible) ShowWindow(w, SW_SHOWNOACTIVATE);
  return w;
}

// Four of the windows each break one condition for being listed: the owner is the handle to leave
// out, and the others are not visible, have the tool window style or have no title.
TEST(WindowsCaptureTargets, MonitorsFirstThenVisibleTitledWindows) {
  HWND owner = makeWindow(L"Tarvelo", 0, true);
  HWND shown = makeWindow(L"Planilha — João", 0, true);
  HWND hidden = makeWindow(L"Escondida", 0, false);
  HWND tool = makeWindow(L"Ferramenta", WS_EX_TOOLWINDOW, true);
  HWND untitled = makeWindow(L"", 0, true);

  auto targets = listWindowsCaptureTargets(owner);
  ASSERT_FALSE(targets.empty());
  EXPECT_EQ(targets[0].Label, "Monitor 1");
  EXPECT_EQ(targets[0].Kind, "monitor");
  EXPECT_EQ(targets[0].process, 0u);
  // The checks in the loop would also pass on a list without windows; this flag demands that the
  // one eligible window was found.
  bool sawShown = false;
  for (const auto& t : targets) {
    HWND h = reinterpret_cast<HWND>(t.handle);
    if (t.Kind != "window") continue;
    EXPECT_NE(h, owner);
    EXPECT_NE(h, hidden);
    EXPECT_NE(h, tool);
    EXPECT_NE(h, untitled);
    if (h == shown) {
      sawShown = true;
      EXPECT_EQ(t.Label, "Planilha — João");
      EXPECT_EQ(t.process, GetCurrentProcessId());
    }
  }
  EXPECT_TRUE(sawShown);
  EXPECT_LE(targets.size(), kMostTargets);
  for (HWND w : {owner, shown, hidden, tool, untitled}) DestroyWindow(w);
}

// As the bridge does: a run has a thread of its own (its own Windows Runtime apartment).
base::Status runOnItsOwnThread(const captureTarget& target, const captureProgress& progress) {
  // The thread works on these locals by reference. Joining it before the return keeps them alive
  // for the whole run and makes st readable without a lock.
  std::vector<uint8_t> out(captureBufferSize(720));
  ackQueue ack(1);
  base::Status st;
  std::thread([&] { st = runNativeCapture(base::Context::background(), target, 720, 30, out.data(), out.size(), progress, ack); })
      .join();
  return st;
}

TEST(WindowsCapture, UnregisteredCaptureClassIsReportedAsUnavailable) {
  auto targets = listWindowsCaptureTargets(nullptr);
  ASSERT_FALSE(targets.empty());
  int frames = 0;
  auto st = runOnItsOwnThread(targets[0], [&](int, int) { return ++frames > 0; });
  EXPECT_EQ(frames, 0);
  const std::string want = "A captura nativa deste Windows não está disponível (0x";
  // The error code in the message may differ, so the text is compared only up to 0x and the rest
  // by its length.
  EXPECT_EQ(st.message().substr(0, want.size()), want) << st.message();
  EXPECT_EQ(st.message().size(), want.size() + 9);  // eight hex digits and ")"
}

TEST(WindowsCapture, ClosedWindowIsGoneBeforeTheStart) {
  // The target is filled in while the window exists and used after it is destroyed, as when
  // someone closes a window just after choosing it.
  HWND w = makeWindow(L"Fechada", 0, true);
  captureTarget t;
  t.Label = "Fechada";
  t.Kind = "window";
  t.handle = reinterpret_cast<uintptr_t>(w);
  t.process = GetCurrentProcessId();
  DestroyWindow(w);
  auto st = runOnItsOwnThread(t, [](int, int) { return true; });
  EXPECT_EQ(st.message(), "A janela escolhida já foi fechada");
}

}  // namespace
}  // namespace desktop
