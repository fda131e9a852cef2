#include "plugin/my_keyloom_plugin.h"

MyKeyloomPlugin::MyKeyloomPlugin(platform::TimerScheduler* scheduler)
    : scheduler_(scheduler ? scheduler : &platform::RunLoop::main()) {}

MyKeyloomPlugin::~MyKeyloomPlugin() = default;

void MyKeyloomPlugin::setConnectionManager(KLXConnectionManager* manager) {
  connectionManager_ = manager ? manager->weakRef() : platform::WeakRef<KLXConnectionManager>();
}

// Work in progress: the handlers below are filled in by the plugin core.
void MyKeyloomPlugin::setupIfNeeded() {}
void MyKeyloomPlugin::refresh() {}
void MyKeyloomPlugin::requestAndUpdateArtwork() {}
void MyKeyloomPlugin::resetState() {}
void MyKeyloomPlugin::updateState(const std::optional<std::map<std::string, std::string>>&) {}
void MyKeyloomPlugin::updateActions() {}
void MyKeyloomPlugin::keyDownForAction(const Json&, const Json&, const Json&, const Json&) {}
void MyKeyloomPlugin::keyUpForAction(const Json&, const Json&, const Json&, const Json&) {}
void MyKeyloomPlugin::willAppearForAction(const Json&, const Json&, const Json&, const Json&) {}
void MyKeyloomPlugin::willDisappearForAction(const Json&, const Json&, const Json&, const Json&) {}
void MyKeyloomPlugin::didReceiveSettingsForAction(const Json&, const Json&, const Json&,
                                                  const Json&) {}
void MyKeyloomPlugin::deviceDidConnect(const Json&, const Json&) {}
void MyKeyloomPlugin::deviceDidDisconnect(const Json&) {}
void MyKeyloomPlugin::applicationDidLaunch(const Json&) {}
void MyKeyloomPlugin::applicationDidTerminate(const Json&) {}
