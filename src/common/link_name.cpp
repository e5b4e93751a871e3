/*
 * Brings typed link names into the fixed 8-byte form, compares names in that form, and prints the
 * state line of a link.
 */
#include "common/link_name.h"

#include <cstdio>
#include <cstring>

LinkNameText MakeLinkName(const char *typed, std::size_t length) {
  LinkNameText name;
  std::memset(name.text, ' ', kLinkNameLength);
  name.text[kLinkNameLength] = '\0';
  // A longer name is cut, not refused: "abcdefghij" gives "ABCDEFGH". The clamp also keeps the
  // loop off the NUL in the 9th byte.
  if (length > kLinkNameLength) length = kLinkNameLength;
  for (std::size_t i = 0; i < length; ++i) {
    char c = typed[i];
    // Only a to z change; every other byte, whatever the locale, stays as typed.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    name.text[i] = c;
  }
  return name;
}

bool SameLinkName(const char *left, const char *right) {
  // Both sides need 8 readable bytes, since a NUL does not stop memcmp.
  return std::memcmp(left, right, kLinkNameLength) == 0;
}

void PrintStateLine(const char *nameText, int state) {
  switch (state) {
    case kLinkInactive:
      std::printf("Link %s is inactive\n", nameText);
      break;
    case kLinkPendingActivation:
      std::printf("Link %s is pending activation\n", nameText);
      break;
    case kLinkActive:
      std::printf("Link %s is active\n", nameText);
      break;
    case kLinkPendingDeactivation:
      std::printf("Link %s is pending deactivation\n", nameText);
      break;
    default:
      break;
  }
}
