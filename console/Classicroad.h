#pragma once
// The classic update road of main.
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TSerCom;
class TVexLoad;

// Makes the loader on the open port (tests put a stand-in in its place).
using LoaderFactory = std::function<std::shared_ptr<TVexLoad>(TSerCom*)>;

// Runs a classic update with the package in PackagePath on COM<port>; the exit code.
int ClassicUpdateRoad(const std::vector<std::string>& args, int port, const LoaderFactory& make = {});

// What TerminateAndWait returns when the thread has not ended within its bound.
constexpr int kThreadStillRunning = -1000;
// A loader thread that would not end within its bound keeps its loader and
// port until the process ends, so that it never runs on freed objects.
void KeepRunningLoader(std::shared_ptr<TVexLoad> loader, std::shared_ptr<TSerCom> port);
