#include "platform/event_time.h"

namespace {

// The digits of `value` (0 or more) into `text`, `count` of them.
template <typename Char>
void PutDigits(Char *text, int count, long long value) {
  for (int k = count - 1; k >= 0; --k) {
    text[k] = static_cast<Char>('0' + value % 10);
    value /= 10;
  }
}

// The `count` digits of `text` as a number; -1 when one is not a digit.
template <typename Char>
long long GetDigits(const Char *text, int count) {
  long long value = 0;
  for (int k = 0; k < count; ++k) {
    if (text[k] < '0' || text[k] > '9') return -1;
    value = value * 10 + (text[k] - '0');
  }
  return value;
}

// The civil date of `days` from 1970-01-01.
void CivilFromDays(long long days, long long *year, long long *month, long long *day) {
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long dayOfEra = days - era * 146097;
  const long long yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const long long monthIndex = (5 * dayOfYear + 2) / 153;
  *day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  *month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  *year = yearOfEra + era * 400 + (*month <= 2);
}

}  // namespace

template <typename Char>
void RewriteEventTime(Char *text, std::size_t length, std::int64_t now) {
  // YYYY-MM-DDTHH:MM:SS+HH:MM
  constexpr std::size_t kLength = 25;
  if (length != kLength || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || (text[19] != '+' && text[19] != '-') || text[22] != ':')
    return;
  const long long offsetHours = GetDigits(text + 20, 2), offsetMinutes = GetDigits(text + 23, 2);
  if (offsetHours < 0 || offsetMinutes < 0) return;
  const long long offset = (text[19] == '-' ? -1 : 1) * (offsetHours * 3600 + offsetMinutes * 60);
  const long long local = now + offset;
  long long days = local / 86400;
  long long within = local % 86400;
  if (within < 0) {
    within += 86400;
    --days;
  }
  long long year = 0, month = 0, day = 0;
  CivilFromDays(days, &year, &month, &day);
  if (year < 0 || year > 9999) return;
  PutDigits(text, 4, year);
  PutDigits(text + 5, 2, month);
  PutDigits(text + 8, 2, day);
  PutDigits(text + 11, 2, within / 3600);
  PutDigits(text + 14, 2, within / 60 % 60);
  PutDigits(text + 17, 2, within % 60);
}

template void RewriteEventTime<char>(char *, std::size_t, std::int64_t);
template void RewriteEventTime<wchar_t>(wchar_t *, std::size_t, std::int64_t);
