/*
 * Prints the whole help text to standard output: first what the program does with its links, then
 * the format with one entry for each argument. It is plain literal text that reads no settings and
 * returns nothing to its caller.
 */
#include "common/help_text.h"

#include <cstdio>

void PrintHelp() {
  // Each literal is printf's format string, so a percent sign added to the text must be doubled. A
  // second newline ends a paragraph.
  std::printf("TETHRA is used to keep APPC links active as much as possible.  The\n");
  std::printf("most common use is to keep APPN end nodes talking to their network nodes.\n\n");
  std::printf("If you invoke TETHRA with no arguements, it will look through your link\n");
  std::printf("definitions for a link marked as PREFERRED_NN_SERVER(YES). If it finds one\n");
  std::printf("it will keep that link active. If you only have one link defined, it will\n");
  std::printf("pick it to keep active, even if it isn't marked as PREFERRED.\n\n");
  std::printf("Your other choice is to pass TETHRA a list of link names that you want \n");
  std::printf("kept active. It will only pay attention to those links. If you type\n");
  std::printf("TETHRA *  it will try to keep all your defined links active.\n\n");
  std::printf("No matter which links are selected, TETHRA wakes up, checks\n");
  std::printf("the links, tries to reactivate any that need it and then goes back\n");
  std::printf("to sleep.\n\n");
  std::printf("Format:\n");
  std::printf("  TETHRA\n");
  std::printf("     ?       - gives help for TETHRA\n");
  // The defaults are typed into the text here and below, so a changed default has to be changed
  // here by hand too. Continuation lines are indented 15 spaces to stand under the descriptions.
  std::printf("     /Tn     - check the links every n seconds (default is 10)\n");
  std::printf("     /Wn     - wait n seconds before attempting to restart a lost link\n");
  std::printf("               (default is 30)\n");
  std::printf("     /Rn     - retry the Query command n times before giving up\n");
  std::printf("               (default is 6)\n");
  std::printf("     /Q      - don't beep when links go up or down\n");
  std::printf("     /O      - watch the links given, but one at a time, in order\n");
  std::printf("               As long as one link is up, TETHRA won't bother with the rest\n");
  std::printf("     *       - keep up all defined links\n");
  std::printf("     name(s) - the names of one or more links to keep active\n\n");
}
