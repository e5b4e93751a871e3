// The fixture every unit test of the program starts from: fake platform, fake
// node, settings at their defaults, an empty watched-link table, and query
// storage allocated as the monitor's start sequence leaves it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "channel/restart_channel.h"
#include "common/settings.h"
#include "events/event_log.h"
#include "events/events.h"
#include "monitor/ordered_mode.h"
#include "monitor/watched_links.h"
#include "node/link_query.h"
#include "node/node_call.h"
#include "test_support/fake_node.h"
#include "test_support/fake_platform.h"

// What a captured piece of work printed, and the status it ended with (-1
// when it returned).
struct Captured {
  std::string out;
  int status = -1;
};

class TethraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallFakePlatform();
    InstallFakeNode();
    ResetSettings();
    ResetWatchedLinks();
    ResetOrderedMode();
    SetEventCommand(nullptr);
    SetEventLogSource(nullptr);
    SetEventProcessId(0);
    SetNodeTimeout(kDefaultNodeTimeout);
    g_restarterStarted = true;
    AllocateQueryStorage();
  }

  void TearDown() override {
    ReleaseQueryStorage();
    RemoveFakeNode();
    RestoreRealPlatform();
    SetEventCommand(nullptr);
    SetEventLogSource(nullptr);
    g_restarterStarted = false;
  }

  // Runs `work` with standard output captured; an ending is caught.
  template <typename Work>
  Captured Capture(Work &&work) {
    Captured result;
    ::testing::internal::CaptureStdout();
    try {
      std::forward<Work>(work)();
    } catch (const ExitCalled &exit) {
      result.status = exit.status;
    }
    result.out = ::testing::internal::GetCapturedStdout();
    return result;
  }
};
