// Text between the program's UTF-8 strings and the wide strings of the
// Windows API, for the _win files alone.
#pragma once

#include <windows.h>

#include <string>

// `text` (UTF-8) as a wide string; invalid bytes become U+FFFD.
inline std::wstring WideFromUtf8(const std::string& text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(),
                                    static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0)
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                        wide.data(), n);
  return wide;
}

// `wide` as UTF-8.
inline std::string Utf8FromWide(const wchar_t* wide, int length = -1) {
  if (wide == nullptr || length == 0) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0,
                                    nullptr, nullptr);
  if (n <= 0) return {};
  std::string text(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, length, text.data(), n, nullptr,
                      nullptr);
  if (length < 0 && !text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

inline std::string Utf8FromWide(const std::wstring& wide) {
  return Utf8FromWide(wide.c_str(), static_cast<int>(wide.size()));
}

// The system's words for error `code` (GetLastError), without the line end
// and the full stop it comes with.
inline std::string SystemErrorText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) text = Utf8FromWide(buffer, static_cast<int>(n));
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' ||
                           text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (text.empty()) text = "system error " + std::to_string(code);
  return text;
}
