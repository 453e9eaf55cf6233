// Window messages as the system's code sends and handles them: the message numbers, the message
// record that pre-translation sees, virtual-key numbers, and the call that runs what waits (input,
// painting, posted messages, due timers) for a program that pumps its own loop. Screen facts
// (work area, icon size) are in screen.h.
#pragma once

#include <cstdint>

#include "platform/ui/ui_types.h"

using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using UINT_PTR = std::uintptr_t;

inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_MOVE = 0x0003;
inline constexpr UINT WM_SETTEXT = 0x000C;
inline constexpr UINT EM_LIMITTEXT = 0x00C5;  // wParam: the most characters a one-line edit takes
inline constexpr UINT WM_PAINT = 0x000F;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_ERASEBKGND = 0x0014;
inline constexpr UINT WM_SYSCOLORCHANGE = 0x0015;
inline constexpr UINT WM_KEYDOWN = 0x0100;
inline constexpr UINT WM_KEYUP = 0x0101;
inline constexpr UINT WM_COMMAND = 0x0111;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_UPDATEUISTATE = 0x0128;
inline constexpr UINT WM_MOUSEMOVE = 0x0200;
inline constexpr UINT WM_LBUTTONDOWN = 0x0201;
inline constexpr UINT WM_LBUTTONUP = 0x0202;
inline constexpr UINT WM_USER = 0x0400;

// Mouse-message flags.
inline constexpr UINT MK_LBUTTON = 0x0001;

// Virtual keys (the rest: '0'..'9' and 'A'..'Z' are their characters, VK_NUMPAD0 + n the keypad's digits).
inline constexpr UINT VK_BACK = 0x08;
inline constexpr UINT VK_TAB = 0x09;
inline constexpr UINT VK_RETURN = 0x0D;
inline constexpr UINT VK_ESCAPE = 0x1B;
inline constexpr UINT VK_SPACE = 0x20;
inline constexpr UINT VK_LEFT = 0x25;
inline constexpr UINT VK_UP = 0x26;
inline constexpr UINT VK_RIGHT = 0x27;
inline constexpr UINT VK_DOWN = 0x28;
inline constexpr UINT VK_DELETE = 0x2E;
inline constexpr UINT VK_NUMPAD0 = 0x60;
inline constexpr UINT VK_MULTIPLY = 0x6A;
inline constexpr UINT VK_ADD = 0x6B;
inline constexpr UINT VK_SUBTRACT = 0x6D;
inline constexpr UINT VK_DECIMAL = 0x6E;
inline constexpr UINT VK_DIVIDE = 0x6F;
inline constexpr UINT VK_F1 = 0x70;

// The screen point a message happened at, packed as GetMessagePos gives it: x in the low word, y in
// the high word, each a signed 16-bit number.
inline int GET_X_LPARAM(std::intptr_t value) { return static_cast<std::int16_t>(value & 0xFFFF); }
inline int GET_Y_LPARAM(std::intptr_t value) { return static_cast<std::int16_t>((value >> 16) & 0xFFFF); }

struct MSG {
    HWND hwnd = nullptr;
    UINT message = WM_NULL;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};

namespace platform::ui {

// Runs everything that is waiting on the UI thread (input, painting, posted messages, timers that
// are due on the platform clock, and what those timers posted or invalidated) and returns without
// waiting for more; what other handlers post meanwhile waits for the next pump or wait, which finds
// it ready. False without a desktop.
bool PumpWaitingMessages();
// Runs what is waiting, or else sleeps until something comes for the UI thread (input, painting, a
// posted message, a timer due) or WakeMessageWait is called, at most `timeoutMs`, and runs that.
// False without a desktop.
bool WaitForMessages(std::uint32_t timeoutMs);
// Ends the UI thread's WaitForMessages from any thread; a wake that comes before the wait ends it
// at once.
void WakeMessageWait();

}  // namespace platform::ui

// The pointer's screen position when the last mouse message was delivered (x in the low word, y in
// the high word); before any, where the pointer is now.
DWORD GetMessagePos();

namespace platform::ui::detail {
// A control that delivers a mouse message records where on the screen it happened.
void SetMessagePos(int x, int y);
}  // namespace platform::ui::detail
