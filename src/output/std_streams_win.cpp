// The standard streams on Windows: open, binary, and UTF-8 on a console.
#include "output/std_streams.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>

bool OpenStandardStreams() {
  bool ok = true;
  // A program started without a stream (a service, a detached process)
  // gets the null device in its place, for reading only, as on POSIX: a
  // write there still fails rather than vanish.
  for (int fd = 0; fd <= 2; ++fd) {
    if (_get_osfhandle(fd) != -1 && _get_osfhandle(fd) != -2) continue;
    FILE* stream = fd == 0 ? stdin : (fd == 1 ? stdout : stderr);
    if (std::freopen("NUL", "rb", stream) == nullptr) ok = false;
  }
  // Standard input carries bytes as they are: in text mode the C library
  // would stop reading at 0x1A and drop the "\r" of "\r\n" (a firmware
  // file on standard input holds any byte). Standard output and error stay
  // in text mode: the console's lines, which end in "\n" as on POSIX
  // (line_ends.h), end in "\r\n" there, as Windows programs' lines do. The
  // one binary output, a converted file on standard output, is written
  // past the C library to the stream's handle (file_checks_win.cpp).
  _setmode(_fileno(stdin), _O_BINARY);
  // The program's texts are UTF-8 (file names, device names): a console
  // shows them as such. The console is shared with the shell that started
  // the program: its code pages are put back at the end.
  static UINT outputCodePage = GetConsoleOutputCP();
  static UINT inputCodePage = GetConsoleCP();
  if (outputCodePage != 0 && inputCodePage != 0 &&
      SetConsoleOutputCP(CP_UTF8) && SetConsoleCP(CP_UTF8)) {
    std::atexit([] {
      SetConsoleOutputCP(outputCodePage);
      SetConsoleCP(inputCodePage);
    });
  }
  return ok;
}
