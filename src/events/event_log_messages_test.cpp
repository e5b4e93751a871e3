// The Windows build's message table agrees with the events' IDs: each ID of
// the table is in tethra.exe, with a sentence that takes the link's name and
// TETHRA's line.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include <string>

#include "events/event_log.h"
#include "events/events.h"
#include "tethra_messages.h"

namespace {

// Maps the program as data and resources, so its messages can be read without running it, and
// frees it at the end of the test. The handle is null when loading fails, which each test checks
// before using it.
struct ProgramModule {
  ProgramModule()
      : handle(LoadLibraryExW(TETHRA_TEST_PROGRAM, nullptr,
                              LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
  ~ProgramModule() {
    if (handle != nullptr) FreeLibrary(handle);
  }
  HMODULE handle;
};

// The message `id` of the program's table with two insertion strings.
std::wstring MessageOf(HMODULE module, DWORD id, const wchar_t *link, const wchar_t *line) {
  // With FORMAT_MESSAGE_ARGUMENT_ARRAY the function takes an array of pointer-sized values in
  // place of a real va_list, hence the casts here and in the call. The first element fills %1 and
  // the second %2.
  const DWORD_PTR strings[2] = {reinterpret_cast<DWORD_PTR>(link),
                                reinterpret_cast<DWORD_PTR>(line)};
  wchar_t text[1024];
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, module, id, 0,
                     text, 1024, reinterpret_cast<va_list *>(const_cast<DWORD_PTR *>(strings)));
  // FormatMessageW returns the number of characters without the NUL, and 0 when it fails. A
  // message that is not in the table thus gives an empty string, and the unset buffer is not read.
  return std::wstring(text, length);
}

TEST(EventLogMessages, EveryEventsIdIsInTheProgramsMessageTable) {
  struct Case {
    const char *event;
    DWORD messageId;
    const wchar_t *sentence;
  };
  // Ties three things together: the event's name, the ID constant from the message header, and the
  // sentence the program holds under that ID. A new event needs a row here as well as in the table
  // of event_log.cpp.
  const Case cases[] = {
      {kEventLost, MSG_LINK_LOST, L"Link LINKA was lost."},
      {kEventReconnected, MSG_LINK_RECONNECTED, L"Link LINKA is active again."},
      {kEventRestart, MSG_LINK_RESTART, L"TETHRA asked the node to start link LINKA again."},
      {kEventGiveUp, MSG_LINK_GIVE_UP, L"TETHRA gave up on link LINKA, which did not come back."},
      {kEventNowUsing, MSG_LINK_NOW_USING, L"TETHRA now keeps link LINKA active."},
      {kEventExiting, MSG_TETHRA_EXITING,
       L"TETHRA is exiting: it no longer keeps the links active."},
      {kEventRestartRefused, MSG_LINK_RESTART_REFUSED, L"The node refused to start link LINKA."},
  };
  const ProgramModule program;
  // Stops the test on a failed load, because FormatMessageW given a null module would search the
  // test's own image instead.
  ASSERT_NE(program.handle, nullptr) << GetLastError();
  for (const Case &c : cases) {
    // The two IDs come from separate definitions, the table in event_log.cpp and the message
    // header, so changing just one of them fails here.
    EXPECT_EQ(EventLogEntryOf(c.event).id, c.messageId) << c.event;
    // The whole text is compared, line ends included: the lost event must give "Link LINKA was
    // lost.", an empty line, then "TETHRA: the line" and a final line end.
    EXPECT_EQ(MessageOf(program.handle, c.messageId, L"LINKA", L"the line"),
              std::wstring(c.sentence) + L"\r\n\r\nTETHRA: the line\r\n")
        << c.event;
  }
}

TEST(EventLogMessages, EveryMessageOfTheServiceRendersWithItsStrings) {
  // The host's own entries, under the same source: each renders whole, every
  // insertion string in its place.
  struct Case {
    DWORD messageId;
    const wchar_t *first;
    // Empty where the sentence shows no second string; MessageOf passes two strings in any case.
    const wchar_t *second;
    const wchar_t *sentence;
  };
  const Case cases[] = {
      {MSG_SERVICE_STARTED, L"/Q LINKA", L"4312",
       L"The TETHRA service started tethra.exe /Q LINKA (process 4312)."},
      {MSG_SERVICE_ENDED, L"1", L"", L"tethra.exe ended with status 1."},
      {MSG_SERVICE_STARTING_AGAIN, L"30", L"",
       L"The TETHRA service starts tethra.exe again in 30 s."},
      {MSG_SERVICE_NOT_STARTING_AGAIN, L"3", L"",
       L"The TETHRA service does not start tethra.exe again after status 3: the links are no "
       L"longer kept."},
      {MSG_SERVICE_STOPPED, L"", L"", L"The TETHRA service stopped."},
      {MSG_SERVICE_LOG_FAILED, L"C:\\logs\\tethra.log", L"Access is denied.",
       L"The TETHRA service cannot write its log C:\\logs\\tethra.log: Access is denied. What "
       L"tethra.exe prints is lost until it can."},
      {MSG_SERVICE_LOG_WRITTEN_AGAIN, L"C:\\logs\\tethra.log", L"",
       L"The TETHRA service writes its log C:\\logs\\tethra.log again."},
      {MSG_SERVICE_BAD_SETTINGS, L"Arguments is missing.", L"",
       L"The TETHRA service's stored settings cannot be used: Arguments is missing. Run "
       L"tethra-service install again."},
      {MSG_SERVICE_START_FAILED, L"The system cannot find the file specified.", L"",
       L"The TETHRA service could not start tethra.exe: The system cannot find the file "
       L"specified."},
      {MSG_SERVICE_LOG_FOLDER_UNSAFE, L"D:\\logs", L"BUILTIN\\Users may change it.",
       L"The TETHRA service does not use its log folder D:\\logs, which is not safe for a service "
       L"that runs as LocalSystem: BUILTIN\\Users may change it. Nothing was written there, and "
       L"the service stopped."},
  };
  const ProgramModule program;
  ASSERT_NE(program.handle, nullptr) << GetLastError();
  // These entries end after their sentence, without the "TETHRA:" paragraph that the link events
  // carry, so only one line end is added to the expected text.
  for (const Case &c : cases)
    EXPECT_EQ(MessageOf(program.handle, c.messageId, c.first, c.second),
              std::wstring(c.sentence) + L"\r\n")
        << c.messageId;
}

}  // namespace
#endif
