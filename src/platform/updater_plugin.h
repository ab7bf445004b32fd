#pragma once
// The pages' side of the updater: "plugin:updater|check", "|download" and
// "|install", and "plugin:resources|close" for the handles they hand out.
//
// Handles (rids) are numbers the page holds for an offered update and for a
// downloaded package. They belong to the web view's page that got them and
// are freed by "plugin:resources|close" or when that page goes away; a call
// that finishes after its page went away keeps nothing. A page's checks and
// downloads end when it goes away, as every page does when the client ends.
//
// The handlers are called on the main thread; checks, downloads and installs
// run on the run time's blocking pool and answer from there.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "platform/manifest.h"
#include "platform/plugin_host.h"
#include "platform/result.h"
#include "platform/runtime.h"
#include "platform/shell.h"
#include "platform/updater.h"

namespace lumacast {

class UpdaterPlugin : public std::enable_shared_from_this<UpdaterPlugin> {
 public:
  using ChannelSender = decltype(PluginHost::send_to_channel);

  // An empty public key disables updates: check fails with kUpdatesNotConfigured
  // without a request.
  UpdaterPlugin(Runtime& runtime, UpdaterSettings settings, UpdaterPlatform platform,
                Result<std::filesystem::path> install_dir, ChannelSender send_to_channel);
  UpdaterPlugin(const UpdaterPlugin&) = delete;
  UpdaterPlugin& operator=(const UpdaterPlugin&) = delete;

  // Adds the four commands and the page-gone listener to the host.
  void attach(const PluginHost& host);

  void check(CommandCall& call);
  void download(CommandCall& call);
  void install(CommandCall& call);
  void close_resource(CommandCall& call);

  // Frees every handle the page in `webview` held, ends its checks and downloads, and
  // waits a moment for its calls to end: the client may end right after, and a download
  // removes its folder as it ends.
  void page_gone(const std::string& webview);

 private:
  struct PackageHandle {
    UpdatePackage package;
    std::uint64_t update_rid = 0;
  };
  using Handle = std::variant<std::shared_ptr<const Update>, std::shared_ptr<PackageHandle>>;
  // The handles of one page; `epoch` tells this page from a later one in the
  // same web view. `stop` ends the page's transfers when it goes away.
  struct Page {
    std::uint64_t epoch = 0;
    std::map<std::uint64_t, Handle> handles;
    std::stop_source stop;
  };
  struct Caller {
    std::string webview;
    std::uint64_t epoch = 0;
    std::stop_token stop;
  };
  // A page's call on the blocking pool, counted until it has run or was dropped unrun.
  class RunningCall {
   public:
    RunningCall(std::shared_ptr<UpdaterPlugin> plugin, std::uint64_t epoch);
    RunningCall(RunningCall&&) = default;
    RunningCall& operator=(RunningCall&&) = delete;
    ~RunningCall();

   private:
    std::shared_ptr<UpdaterPlugin> plugin_;
    std::uint64_t epoch_;
  };

  Caller caller_of(const CommandCall& call);
  bool page_alive(const Caller& caller);
  // The new handle's rid; nullopt when the page went away meanwhile.
  std::optional<std::uint64_t> add_handle(const Caller& caller, Handle handle);
  std::optional<Handle> find_handle(const Caller& caller, std::uint64_t rid);
  bool remove_handle(const std::string& webview, std::uint64_t rid);
  void run_blocking(const Caller& caller, UniqueFunction<void()> job);

  Runtime& runtime_;
  const Updater updater_;
  const bool enabled_;
  const Result<std::filesystem::path> install_dir_;
  const ChannelSender send_to_channel_;

  std::mutex mutex_;
  std::condition_variable calls_ended_;
  std::map<std::string, Page, std::less<>> pages_;
  // Running calls by the epoch of their page.
  std::map<std::uint64_t, std::size_t> running_;
  std::uint64_t next_epoch_ = 0;
  std::uint64_t next_rid_ = 0;
};

// The updater's settings from the manifest.
UpdaterSettings updater_settings(const UpdaterPluginConfig& config);

// Wires the updater into the shell: settings from the manifest, the running
// installation as the place to install into. The host keeps it alive.
void register_updater_plugin(const PluginHost& host, Runtime& runtime, const AppManifest& manifest);

}  // namespace lumacast
