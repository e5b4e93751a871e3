// Link names and link states, as every part of the program holds them.
#pragma once

#include <cstddef>
#include <cstdint>

// A link name is 8 bytes, upper case, padded on the right with blanks, with no
// terminator inside the 8 bytes; held as text it has a 9th byte, NUL.
constexpr std::size_t kLinkNameLength = 8;

struct LinkNameText {
  char text[kLinkNameLength + 1];
};

// Turns a typed name into a link name: its first 8 characters, a to z made
// upper case, padded with blanks. Never reads past `length` characters.
LinkNameText MakeLinkName(const char *typed, std::size_t length);

// True when the 8 name bytes of both are equal; the case is not folded.
bool SameLinkName(const char *left, const char *right);

// LinkState codes; kLinkNotDefined marks a watched name the node does not define.
enum LinkState : std::uint8_t {
  kLinkInactive = 0,
  kLinkPendingActivation = 1,
  kLinkActive = 2,
  kLinkPendingDeactivation = 3,
  kLinkNotDefined = 4,
};

// Prints the state line ("Link %s is active\n" and its siblings) for the
// states 0 to 3; prints nothing for any other code.
void PrintStateLine(const char *nameText, int state);
