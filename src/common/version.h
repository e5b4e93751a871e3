// The program's version, as its banner and its metrics show it.
#pragma once

constexpr char kProgramVersion[] = "1.8";
