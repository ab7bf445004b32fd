/*
 * Exposes the updater to web pages as commands and tracks, per web view, the page that called
 * them. A check stores the found update as a handle under the calling page and returns its rid, a
 * download takes that rid and stores the package as a second handle tied to it, and an install
 * needs both rids to match. All page state (pages_, running_, the rid and epoch counters) sits
 * behind mutex_. Blocking work runs on the runtime's pool, counted per page epoch, so page_gone
 * can stop a page's transfers and wait for them. The plugin must be owned by a shared_ptr before
 * attach, since it uses shared_from_this.
 */
#include "platform/updater_plugin.h"

#include <chrono>
#include <utility>

namespace lumacast {
namespace {

std::string invalid_args(const CommandCall& call) {
  return "invalid args for command " + call.name;
}

std::string invalid_rid(std::uint64_t rid) {
  return "resource id " + std::to_string(rid) + " is invalid";
}

// Accepts only a non-negative JSON integer: 7 gives 7, while -3, 2.5, "7" or a missing key give
// nullopt; a signed integer is checked for sign before converting to unsigned.
std::optional<std::uint64_t> rid_arg(const nlohmann::json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_number_integer() ||
      (!it->is_number_unsigned() && it->get<std::int64_t>() < 0)) {
    return std::nullopt;
  }
  return it->get<std::uint64_t>();
}

// Missing or null means no time limit, which the updater's client spells 0.
std::optional<std::chrono::milliseconds> timeout_arg(const nlohmann::json& args) {
  auto it = args.find("timeout");
  if (it == args.end() || it->is_null()) {
    return std::chrono::milliseconds(0);
  }
  // Negative, non-numeric or over-1e12 values reject the call rather than being clamped.
  if (!it->is_number() || it->get<double>() < 0 || it->get<double>() > 1e12) {
    return std::nullopt;
  }
  // A fraction of a millisecond must not turn a limit into none.
  const auto ms = static_cast<std::int64_t>(it->get<double>() + 0.999);
  // Rounds up: 1500.3 becomes 1501 and 0.2 becomes 1; an explicit 0 also becomes 1 ms, unlike a
  // missing timeout, which means no limit.
  return std::chrono::milliseconds(ms == 0 ? 1 : ms);
}

// Builds the message a page's channel gets for one download event; Started carries contentLength
// as null when the length is unknown, and Finished carries no data.
PageJson event_message(const DownloadEvent& event) {
  switch (event.kind) {
    case DownloadEvent::Kind::Started: {
      PageJson length = nullptr;
      if (event.content_length) {
        length = *event.content_length;
      }
      return {{"event", "Started"}, {"data", {{"contentLength", length}}}};
    }
    case DownloadEvent::Kind::Progress:
      return {{"event", "Progress"}, {"data", {{"chunkLength", event.chunk_length}}}};
    case DownloadEvent::Kind::Finished:
      break;
  }
  return {{"event", "Finished"}};
}

const char kPageGone[] = "The page that asked for the update has gone away";
// How long a page's end waits for its calls; a transfer notices it within about a second.
constexpr auto kCallEndWait = std::chrono::seconds(5);

// Whether an install into `dir` could go ahead: asked before the download too, so that
// an installation the client cannot replace is known before anything is fetched.
Status installable(const Result<std::filesystem::path>& dir) {
  // The installation directory could not be determined, so its error is the reason.
  if (!dir) {
    return message(dir.error());
  }
  return check_installable(*dir);
}

}  // namespace

// Updates are enabled only by a non-empty public key; install_dir_ keeps its failure so each
// download or install can report it.
UpdaterPlugin::UpdaterPlugin(Runtime& runtime, UpdaterSettings settings, UpdaterPlatform platform,
                             Result<std::filesystem::path> install_dir,
                             ChannelSender send_to_channel)
    : runtime_(runtime),
      updater_(settings, platform),
      enabled_(!settings.pubkey.empty()),
      install_dir_(std::move(install_dir)),
      send_to_channel_(std::move(send_to_channel)) {}

void UpdaterPlugin::attach(const PluginHost& host) {
  // The command lambdas hold strong references, so the plugin lives as long as the host keeps
  // them.
  auto self = shared_from_this();
  host.add_command("plugin:updater|check", [self](CommandCall& call) { self->check(call); });
  host.add_command("plugin:updater|download", [self](CommandCall& call) { self->download(call); });
  host.add_command("plugin:updater|install", [self](CommandCall& call) { self->install(call); });
  host.add_command("plugin:resources|close",
                   [self](CommandCall& call) { self->close_resource(call); });
  // The page-gone listener holds only a weak reference; once the plugin is gone the event is
  // ignored.
  std::weak_ptr<UpdaterPlugin> weak = self;
  host.on_page_gone([weak](const std::string& webview) {
    if (auto plugin = weak.lock()) {
      plugin->page_gone(webview);
    }
  });
}

void UpdaterPlugin::check(CommandCall& call) {
  // Arguments are validated before enabled_, so a bad timeout is reported as invalid args even
  // when updates are off.
  auto timeout = timeout_arg(call.args);
  if (!timeout) {
    return call.responder.reject(invalid_args(call));
  }
  if (!enabled_) {
    // Not "no update": the page must show that nothing was checked.
    return call.responder.reject(kUpdatesNotConfigured);
  }
  // Taken on the calling thread: the epoch ties later handle additions to this page, and the token
  // lets page_gone cancel the check.
  const Caller caller = caller_of(call);
  run_blocking(caller, [self = shared_from_this(), caller, timeout = *timeout,
                        answer = std::move(call.responder)]() mutable {
    auto found = self->updater_.check(timeout, caller.stop);
    if (!found) {
      // After a stop request the updater's error would only describe the cancellation, so the
      // page-gone reason is given instead.
      return answer.reject(caller.stop.stop_requested() ? kPageGone : found.error());
    }
    // Success with an empty optional means there is no update, which resolves to null.
    if (!found.value()) {
      return answer.resolve(nullptr);
    }
    auto update = std::make_shared<const Update>(std::move(*found.value()));
    // Fails if the page went away or was replaced during the check; the Update is then not kept.
    auto rid = self->add_handle(caller, update);
    if (!rid) {
      return answer.reject(kPageGone);
    }
    nlohmann::json notes = nullptr;
    if (update->notes) {
      notes = *update->notes;
    }
    answer.resolve({{"rid", *rid},
                    {"version", update->version},
                    {"currentVersion", update->current_version},
                    {"notes", notes}});
  });
}

void UpdaterPlugin::download(CommandCall& call) {
  auto rid = rid_arg(call.args, "rid");
  // The channel number is parsed with the same rules as a rid.
  auto channel = rid_arg(call.args, "onEvent");
  auto timeout = timeout_arg(call.args);
  if (!rid || !channel || !timeout) {
    return call.responder.reject(invalid_args(call));
  }
  Caller caller = caller_of(call);
  // The found handle is copied, so the shared Update stays alive for the download even if the page
  // closes its rid meanwhile.
  auto handle = find_handle(caller, *rid);
  if (!handle || !std::holds_alternative<std::shared_ptr<const Update>>(*handle)) {
    return call.responder.reject(invalid_rid(*rid));
  }
  run_blocking(caller, [self = shared_from_this(), caller, update_rid = *rid, channel = *channel,
                        update = std::get<std::shared_ptr<const Update>>(*handle),
                        timeout = *timeout, answer = std::move(call.responder)]() mutable {
    // Checked on the pool before fetching, so an installation that cannot be replaced fails before
    // any bytes are downloaded.
    if (auto ready = installable(self->install_dir_); !ready) {
      return answer.reject(ready.error());
    }
    auto on_event = [&](const DownloadEvent& event) {
      // A later page in the same view may have a channel with this number.
      if (self->send_to_channel_ && self->page_alive(caller)) {
        self->send_to_channel_(caller.webview, channel, event_message(event));
      }
    };
    auto package = self->updater_.download(*update, on_event, timeout, caller.stop);
    if (!package) {
      return answer.reject(caller.stop.stop_requested() ? kPageGone : package.error());
    }
    // The package remembers the rid of the update it came from, which install checks.
    auto package_rid = self->add_handle(
        caller, std::make_shared<PackageHandle>(PackageHandle{std::move(*package), update_rid}));
    if (!package_rid) {
      return answer.reject(kPageGone);
    }
    answer.resolve(*package_rid);
  });
}

void UpdaterPlugin::install(CommandCall& call) {
  auto rid = rid_arg(call.args, "rid");
  auto package_rid = rid_arg(call.args, "packageRid");
  if (!rid || !package_rid) {
    return call.responder.reject(invalid_args(call));
  }
  Caller caller = caller_of(call);
  auto update = find_handle(caller, *rid);
  if (!update || !std::holds_alternative<std::shared_ptr<const Update>>(*update)) {
    return call.responder.reject(invalid_rid(*rid));
  }
  auto handle = find_handle(caller, *package_rid);
  // The package must come from this exact update rid: with check giving rid 1 and download giving
  // 2, install(1, 2) passes but install(3, 2) rejects packageRid 2.
  if (!handle || !std::holds_alternative<std::shared_ptr<PackageHandle>>(*handle) ||
      std::get<std::shared_ptr<PackageHandle>>(*handle)->update_rid != *rid) {
    return call.responder.reject(invalid_rid(*package_rid));
  }
  // An unknown install directory is rejected at once, without spawning a job.
  if (!install_dir_) {
    return call.responder.reject(install_dir_.error());
  }
  run_blocking(caller, [self = shared_from_this(), caller, package_rid = *package_rid,
                        package = std::get<std::shared_ptr<PackageHandle>>(*handle),
                        answer = std::move(call.responder)]() mutable {
    // Checked again right before installing, since the installation may have changed since the
    // download.
    Status installed = installable(self->install_dir_);
    if (installed) {
      installed = self->updater_.install(package->package, *self->install_dir_);
    }
    if (!installed) {
      return answer.reject(installed.error());
    }
    // Installed: its download is of no further use.
    self->remove_handle(caller.webview, package_rid);
    answer.resolve(nullptr);
  });
}

void UpdaterPlugin::close_resource(CommandCall& call) {
  auto rid = rid_arg(call.args, "rid");
  if (!rid) {
    return call.responder.reject(invalid_args(call));
  }
  // Matches by web view only, with no epoch check, so it acts on that view's current page; it
  // removes either kind of handle, and closing an update rid leaves its packages in place.
  if (!remove_handle(call.webview_label, *rid)) {
    return call.responder.reject(invalid_rid(*rid));
  }
  call.responder.resolve(nullptr);
}

void UpdaterPlugin::page_gone(const std::string& webview) {
  // Moved out so the page's handles are destroyed after the lock is released.
  Page gone;
  {
    std::unique_lock lock(mutex_);
    auto it = pages_.find(webview);
    if (it == pages_.end()) {
      return;
    }
    gone = std::move(it->second);
    pages_.erase(it);
    // Stop is requested before waiting so transfers can end; the wait releases mutex_ so
    // RunningCall destructors can decrement running_, and after kCallEndWait it returns even if
    // calls remain.
    gone.stop.request_stop();
    // An install is not stopped: it swaps the trees in one step, which is soon done.
    calls_ended_.wait_for(lock, kCallEndWait, [&] { return !running_.contains(gone.epoch); });
  }
  // Packages delete their files as they go; not under the lock.
}

UpdaterPlugin::Caller UpdaterPlugin::caller_of(const CommandCall& call) {
  std::lock_guard lock(mutex_);
  // The first call from a view creates its page with a fresh epoch; after page_gone erases it, the
  // next call makes a new page, e.g. epoch 2 after 1, so Callers holding epoch 1 no longer match.
  auto [it, added] = pages_.try_emplace(call.webview_label);
  if (added) {
    it->second.epoch = ++next_epoch_;
  }
  return Caller{call.webview_label, it->second.epoch, it->second.stop.get_token()};
}

bool UpdaterPlugin::page_alive(const Caller& caller) {
  std::lock_guard lock(mutex_);
  auto it = pages_.find(caller.webview);
  return it != pages_.end() && it->second.epoch == caller.epoch;
}

std::optional<std::uint64_t> UpdaterPlugin::add_handle(const Caller& caller, Handle handle) {
  std::lock_guard lock(mutex_);
  auto it = pages_.find(caller.webview);
  if (it == pages_.end() || it->second.epoch != caller.epoch) {
    return std::nullopt;
  }
  // Rids come from one counter that only grows, so they are unique across all pages and never
  // reused.
  const std::uint64_t rid = ++next_rid_;
  it->second.handles.emplace(rid, std::move(handle));
  return rid;
}

std::optional<UpdaterPlugin::Handle> UpdaterPlugin::find_handle(const Caller& caller,
                                                                std::uint64_t rid) {
  std::lock_guard lock(mutex_);
  auto page = pages_.find(caller.webview);
  if (page == pages_.end() || page->second.epoch != caller.epoch) {
    return std::nullopt;
  }
  auto it = page->second.handles.find(rid);
  if (it == page->second.handles.end()) {
    return std::nullopt;
  }
  return it->second;
}

bool UpdaterPlugin::remove_handle(const std::string& webview, std::uint64_t rid) {
  // Declared before the lock guard so it is destroyed after the guard releases mutex_, keeping a
  // package's cleanup outside the lock.
  std::optional<Handle> removed;
  std::lock_guard lock(mutex_);
  auto page = pages_.find(webview);
  if (page == pages_.end()) {
    return false;
  }
  auto it = page->second.handles.find(rid);
  if (it == page->second.handles.end()) {
    return false;
  }
  removed = std::move(it->second);
  page->second.handles.erase(it);
  return true;
}

UpdaterPlugin::RunningCall::RunningCall(std::shared_ptr<UpdaterPlugin> plugin, std::uint64_t epoch)
    : plugin_(std::move(plugin)), epoch_(epoch) {
  std::lock_guard lock(plugin_->mutex_);
  // Counts the call from when its job is created, before it runs, so page_gone also waits for
  // queued jobs.
  ++plugin_->running_[epoch_];
}

UpdaterPlugin::RunningCall::~RunningCall() {
  // A moved-from RunningCall has a null plugin_ and must not decrement the count a second time.
  if (!plugin_) {
    return;
  }
  std::lock_guard lock(plugin_->mutex_);
  if (auto it = plugin_->running_.find(epoch_);
      it != plugin_->running_.end() && --it->second == 0) {
    plugin_->running_.erase(it);
  }
  // Wakes any page_gone waiting for this epoch's count to reach zero.
  plugin_->calls_ended_.notify_all();
}

void UpdaterPlugin::run_blocking(const Caller& caller, UniqueFunction<void()> job) {
  // Nobody waits for the receiver: the job answers its page itself. A job
  // that never runs drops its responder, which rejects the call.
  (void)runtime_.spawn_blocking(
      [job = std::move(job), running = RunningCall(shared_from_this(), caller.epoch)]() mutable {
        job();
        job = {};  // what it holds goes before the call counts as ended
        return true;
      });
}

// Copies the endpoints, the public key and the signed-version requirement from the manifest's
// updater section.
UpdaterSettings updater_settings(const UpdaterPluginConfig& config) {
  UpdaterSettings settings;
  settings.endpoints = config.endpoints;
  settings.pubkey = config.pubkey;
  settings.require_signed_version = config.require_signed_version;
  return settings;
}

void register_updater_plugin(const PluginHost& host, Runtime& runtime,
                             const AppManifest& manifest) {
  // The feed is asked with the version the pages show.
  UpdaterPlatform platform;
  // The version given to the updater is the manifest's identity version.
  platform.current_version = manifest.identity.version;
  auto plugin = std::make_shared<UpdaterPlugin>(runtime, updater_settings(manifest.updater),
                                                std::move(platform), running_installation_dir(),
                                                host.send_to_channel);
  plugin->attach(host);
}

}  // namespace lumacast
