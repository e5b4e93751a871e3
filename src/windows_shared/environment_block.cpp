/*
 * Converts between lists of strings and NUL-separated blocks, and merges settings into an
 * environment. MergeEnvironment matches entries by name through EnvironmentName and SameName;
 * BuildEnvironmentBlock encodes such a list just as EncodeMultiString does.
 */
#include "windows_shared/environment_block.h"

#include <cwctype>

namespace {

bool SameName(const std::wstring &a, const std::wstring &b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (std::towupper(static_cast<wint_t>(a[k])) != std::towupper(static_cast<wint_t>(b[k]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::wstring EncodeMultiString(const std::vector<std::wstring> &strings) {
  std::wstring data;
  for (const std::wstring &text : strings) {
    // An empty string would be a lone NUL, which DecodeMultiString takes for the end of the list.
    if (text.empty()) continue;
    data += text;
    data.push_back(L'\0');
  }
  data.push_back(L'\0');
  return data;
}

std::vector<std::wstring> DecodeMultiString(const wchar_t *data, std::size_t length) {
  std::vector<std::wstring> strings;
  std::size_t start = 0;
  // The length is tested first, so data[length] is not read when the final NUL is missing.
  while (start < length && data[start] != L'\0') {
    std::size_t end = start;
    while (end < length && data[end] != L'\0') ++end;
    strings.emplace_back(data + start, end - start);
    // Steps over the NUL. Text that ran up to `length` gives length + 1, which ends the loop too.
    start = end + 1;
  }
  return strings;
}

std::wstring EnvironmentName(const std::wstring &entry) {
  // `=C:=D:\` yields `=C:`. Without a later `=`, find returns npos and the whole entry is the
  // name.
  const std::size_t equals = entry.find(L'=', 1);
  return entry.substr(0, equals);
}

std::vector<std::wstring> MergeEnvironment(const std::vector<std::wstring> &own,
                                           const std::vector<std::wstring> &settings) {
  std::vector<std::wstring> merged = own;
  for (const std::wstring &setting : settings) {
    const std::wstring name = EnvironmentName(setting);
    // The first entry of that name takes the setting's place; any other of
    // the same name goes, so that the child sees one value only.
    bool replaced = false;
    for (std::size_t k = 0; k < merged.size();) {
      if (!SameName(EnvironmentName(merged[k]), name)) {
        ++k;
      } else if (!replaced) {
        merged[k++] = setting;
        replaced = true;
      } else {
        // k stays, because the next entry has moved into this position.
        merged.erase(merged.begin() + static_cast<std::ptrdiff_t>(k));
      }
    }
    if (!replaced) merged.push_back(setting);
  }
  return merged;
}

std::wstring BuildEnvironmentBlock(const std::vector<std::wstring> &entries) {
  return EncodeMultiString(entries);
}
