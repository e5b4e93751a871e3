#include "metrics/metrics_text.h"

#include <charconv>

#include "common/link_name.h"

namespace {

void AppendNumber(std::int64_t value, std::string *text) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and its error code needs no look. It writes no ending null, which is why the text is
  // appended up to end.ptr.
  char digits[24];
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
  text->append(digits, end.ptr);
}

void AppendUnsigned(std::uint64_t value, std::string *text) {
  // The largest value, 18446744073709551615, has 20 digits and fits as well.
  char digits[24];
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
  text->append(digits, end.ptr);
}

// Milliseconds as seconds with three decimals: 1800000000123 → 1800000000.123.
void AppendMillisecondsAsSeconds(std::int64_t milliseconds, std::string *text) {
  std::uint64_t magnitude = static_cast<std::uint64_t>(milliseconds);
  // The sign is written on its own because the whole seconds may be 0 and would lose it: -1 has to
  // come out as -0.001.
  if (milliseconds < 0) {
    text->push_back('-');
    // Negated as an unsigned number, which is defined even for the smallest 64-bit value, where
    // negating the signed one would overflow. -1500 gives 1500 here and then 1 and 500.
    magnitude = 0 - magnitude;
  }
  AppendUnsigned(magnitude / 1000, text);
  const unsigned fraction = static_cast<unsigned>(magnitude % 1000);
  // Digit by digit, so that leading zeros stay: a fraction of 5 gives ".005", not ".5". The array
  // has no ending null, so it is appended by its size.
  const char decimals[4] = {'.', static_cast<char>('0' + fraction / 100),
                            static_cast<char>('0' + fraction / 10 % 10),
                            static_cast<char>('0' + fraction % 10)};
  text->append(decimals, sizeof decimals);
}

// Appends one code point below U+10000 in UTF-8.
void AppendCodePoint(unsigned point, std::string *text) {
  // One, two or three bytes by the size of the code point: 0xE9 becomes C3 A9, and 0x2420 becomes
  // E2 90 A0.
  if (point < 0x80) {
    text->push_back(static_cast<char>(point));
  } else if (point < 0x800) {
    text->push_back(static_cast<char>(0xC0 | (point >> 6)));
    text->push_back(static_cast<char>(0x80 | (point & 0x3F)));
  } else {
    text->push_back(static_cast<char>(0xE0 | (point >> 12)));
    text->push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
    text->push_back(static_cast<char>(0x80 | (point & 0x3F)));
  }
}

void AppendFamilyHeader(const char *name, const char *help, const char *type, std::string *text) {
  // The help text goes in as it is, so it must hold no line feed, which would break the line in
  // two.
  text->append("# HELP ").append(name).append(" ").append(help).append("\n");
  text->append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// `family{link="NAME"} ` for one link.
void AppendLinkSampleStart(const char *family, const LinkMetrics &link, std::string *text) {
  text->append(family).append("{link=\"");
  AppendLinkLabelValue(link.name, text);
  text->append("\"} ");
}

// A family of one sample a link: its header, then for each link
// `family{link="NAME"} ` and what `value` appends for it.
template <typename Value>
void AppendLinkFamily(const char *family, const char *help, const char *type,
                      const MetricsSnapshot &snapshot, Value value, std::string *text) {
  // Written even when there are no links: the family then has its header and no samples.
  AppendFamilyHeader(family, help, type, text);
  for (std::size_t k = 0; k < snapshot.linkCount; ++k) {
    AppendLinkSampleStart(family, snapshot.links[k], text);
    value(snapshot.links[k], text);
    text->push_back('\n');
  }
}

}  // namespace

void AppendLinkLabelValue(const char *name, std::string *text) {
  // The name is read by its fixed length and not up to a null, so a null byte inside it counts as
  // a character like the others.
  std::size_t length = kLinkNameLength;
  while (length > 0 && name[length - 1] == ' ') --length;
  if (length == 0) {
    AppendCodePoint(0x2420, text);
    return;
  }
  for (std::size_t k = 0; k < length; ++k) {
    // By way of unsigned char, because where plain char is signed a byte from 0x80 on would turn
    // into a huge number and miss its branch.
    const unsigned byte = static_cast<unsigned char>(name[k]);
    // The escapes must be tried before the range below 0x20, which holds the line feed too and
    // would make it a control picture.
    if (byte == '\\') {
      text->append("\\\\");
    } else if (byte == '"') {
      text->append("\\\"");
    } else if (byte == '\n') {
      text->append("\\n");
    } else if (byte < 0x20) {
      // The pictures lie in the order of the control bytes: 0x0D becomes U+240D.
      AppendCodePoint(0x2400 + byte, text);
    } else if (byte == 0x7F) {
      // 0x7F stands apart from the other control bytes, and its picture does not follow from
      // adding 0x2400.
      AppendCodePoint(0x2421, text);
    } else {
      AppendCodePoint(byte, text);
    }
  }
}

void FormatMetrics(const MetricsSnapshot &snapshot, std::string *text) {
  text->clear();
  AppendFamilyHeader("tethra_info", "TETHRA's version and mode; always 1.", "gauge", text);
  text->append("tethra_info{version=\"").append(snapshot.version);
  text->append(snapshot.orderedMode ? "\",mode=\"ordered\"} 1\n" : "\",mode=\"normal\"} 1\n");

  AppendFamilyHeader("tethra_start_time_seconds", "When the monitor started, in Unix time.",
                     "gauge", text);
  text->append("tethra_start_time_seconds ");
  AppendNumber(snapshot.startSeconds, text);
  text->append("\n");

  AppendFamilyHeader("tethra_last_check_time_seconds",
                     "When the check that wrote this file was made, in Unix time.", "gauge", text);
  text->append("tethra_last_check_time_seconds ");
  AppendMillisecondsAsSeconds(snapshot.checkMilliseconds, text);
  text->append("\n");

  AppendFamilyHeader("tethra_checks_total", "Checks of the links made since the monitor started.",
                     "counter", text);
  text->append("tethra_checks_total ");
  AppendUnsigned(snapshot.checks, text);
  text->append("\n");

  AppendFamilyHeader("tethra_check_interval_seconds", "Seconds between two checks (/T).", "gauge",
                     text);
  text->append("tethra_check_interval_seconds ");
  AppendNumber(snapshot.checkInterval, text);
  text->append("\n");

  if (snapshot.node != NodeAnswer::kNotAskedYet) {
    AppendFamilyHeader("tethra_node_up", "Whether the node answered TETHRA's last query.", "gauge",
                       text);
    text->append(snapshot.node == NodeAnswer::kAnswered ? "tethra_node_up 1\n"
                                                        : "tethra_node_up 0\n");
    AppendFamilyHeader("tethra_last_query_duration_seconds",
                       "How long TETHRA's last query of the node took.", "gauge", text);
    text->append("tethra_last_query_duration_seconds ");
    AppendMillisecondsAsSeconds(snapshot.queryMilliseconds, text);
    text->append("\n");
  }

  const LinkMetrics *const links = snapshot.links;
  const std::size_t count = snapshot.linkCount;
  AppendFamilyHeader("tethra_link_active", "Whether the node reported the watched link active.",
                     "gauge", text);
  for (std::size_t k = 0; k < count; ++k) {
    AppendLinkSampleStart("tethra_link_active", links[k], text);
    text->append(links[k].state == kLinkActive ? "1\n" : "0\n");
  }
  AppendFamilyHeader("tethra_link_state",
                     "The watched link's state as the node reported it; 1 for the state it is in.",
                     "gauge", text);
  static const char *const kStateNames[] = {"inactive", "pending_activation", "active",
                                            "pending_deactivation", "not_listed"};
  for (std::size_t k = 0; k < count; ++k) {
    for (std::uint8_t state = 0; state <= kLinkNotListed; ++state) {
      text->append("tethra_link_state{link=\"");
      AppendLinkLabelValue(links[k].name, text);
      text->append("\",state=\"").append(kStateNames[state]).append("\"} ");
      text->append(links[k].state == state ? "1\n" : "0\n");
    }
  }
  AppendLinkFamily(
      "tethra_link_losses_total", "Times TETHRA reported the link lost, once for each outage.",
      "counter", snapshot,
      [](const LinkMetrics &link, std::string *out) { AppendUnsigned(link.losses, out); }, text);
  AppendLinkFamily(
      "tethra_link_restart_requests_total", "Restarts of the link that TETHRA asked for.",
      "counter", snapshot,
      [](const LinkMetrics &link, std::string *out) { AppendUnsigned(link.restartRequests, out); },
      text);
  AppendLinkFamily(
      "tethra_link_restarts_refused_total",
      "Starts of the link that the node refused TETHRA's restarter.", "counter", snapshot,
      [](const LinkMetrics &link, std::string *out) { AppendUnsigned(link.refusedRestarts, out); },
      text);
  AppendLinkFamily(
      "tethra_link_last_change_time_seconds",
      "When TETHRA last reported the link lost or reconnected, in Unix time; its start before.",
      "gauge", snapshot,
      [](const LinkMetrics &link, std::string *out) { AppendNumber(link.lastChangeSeconds, out); },
      text);
  AppendFamilyHeader("tethra_link_last_loss_time_seconds",
                     "When TETHRA last reported the link lost, in Unix time; absent before.",
                     "gauge", text);
  for (std::size_t k = 0; k < count; ++k) {
    if (links[k].losses == 0) continue;
    AppendLinkSampleStart("tethra_link_last_loss_time_seconds", links[k], text);
    AppendNumber(links[k].lastLossSeconds, text);
    text->push_back('\n');
  }
  if (!snapshot.orderedMode) return;
  // Only the links of the order: a name the node did not define at the
  // start has no place in it.
  AppendFamilyHeader("tethra_ordered_current_link",
                     "Whether ordered mode keeps the link now (1) or holds it in reserve (0).",
                     "gauge", text);
  for (std::size_t k = 0; k < count; ++k) {
    if (links[k].position == 0) continue;
    AppendLinkSampleStart("tethra_ordered_current_link", links[k], text);
    text->append(static_cast<std::int32_t>(k) == snapshot.currentLink ? "1\n" : "0\n");
  }
  AppendFamilyHeader("tethra_ordered_link_position",
                     "The link's place in ordered mode's order, from 1.", "gauge", text);
  for (std::size_t k = 0; k < count; ++k) {
    if (links[k].position == 0) continue;
    AppendLinkSampleStart("tethra_ordered_link_position", links[k], text);
    AppendNumber(links[k].position, text);
    text->push_back('\n');
  }
}
