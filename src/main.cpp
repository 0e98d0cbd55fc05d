// The whole life of the process: start every service in a fixed order, wait
// for a termination signal or "qm_app_exit", stop them in another fixed order.
#include <pthread.h>

#include <string>

#include "Util/logger.h"
#include "app/app_entry.h"
#include "event/notice_center.h"
#include "korva_rtsp.h"
#include "korva_socketio_comm.h"
#include "korva_timelaps_service.h"
#include "korva_webrtc.h"
#include "system_time/system_time_manager.h"
#include "uart_comm.h"
#include "vkt_platform_device_service.h"
#include "vkt_qr_recognize_service.h"
#include "vkt_system_dump/vkt_system_dump.h"
#include "vkt_upgrade_service.h"
#include "vkt_upload_service.h"

using RURaDizo::NSQmService::KorvaRTSP;
using RURaDizo::NSQmService::KorvaWebRTC;
using RURaDizo::NSQmService::UartCommunication;
using RURaDizo::NSQmService::VKTUpgradeService;
using RURaDizo::NSQmService::VktPlatformDeviceService;
using RURaDizo::NSQmService::VktQRRecognizeService;
using RURaDizo::NSQmService::VktSystemDump;
using RURaDizo::NSQmService::VktUploadService;

namespace {

// Each start and stop call is logged by name so the order can be followed in
// the log; no result is looked at.
template <typename F>
void step(const char* name, F&& call) {
    // The name is logged before the call, so if a step hangs or crashes, its name is the last one
    // in the log.
    PrintD("%s", name);
    // Any value the call returns is dropped, and nothing in main catches, so a step that throws
    // ends the process before the later steps run.
    call();
}

}  // namespace

// The server configuration checks come first, then the services are started one after another on
// this thread, and main returns 0 once the stop steps have run.
int main(int argc, char** argv) {
    ignoreSigpipe();
    // This runs before any service is started, so whatever it sets up is in place before any of
    // their threads exist.
    blockExitSignals();
    setupLogging(argc, argv);

    step("KorvaCommunicationService::CheckSioServerCfgFile", [] { KorvaCommunicationService::getInstance().CheckSioServerCfgFile(); });
    step("VKTUpgradeService::CheckOtaServerCfgFile", [] { VKTUpgradeService::getInstance().CheckOtaServerCfgFile(); });
    std::string otaHost;
    // Only a parsed, non-empty host is applied, and it is set after the OTA configuration file has
    // been checked.
    if (parseOtaArg(argc, argv, otaHost) && !otaHost.empty()) {
        step("VKTUpgradeService::setOtaServerAddress", [&] { VKTUpgradeService::getInstance().setOtaServerAddress(otaHost); });
    }
    step("VktUploadService::CheckImageServerCfgFile", [] { VktUploadService::getInstance().CheckImageServerCfgFile(); });
    step("VktPlatformDeviceService::startService", [] { VktPlatformDeviceService::getInstance().startService(); });
    step("VktPlatformDeviceService::startSdMonitor", [] { VktPlatformDeviceService::getInstance().startSdMonitor(); });
    step("VktUploadService::startService", [] { VktUploadService::getInstance().startService(); });
    step("VktQRRecognizeService::startService", [] { VktQRRecognizeService::getInstance().startService(); });
    step("VKTUpgradeService::startService", [] { VKTUpgradeService::getInstance().startService(); });
    // The communication service is only given its event handlers here, before the timelapse, RTSP
    // and WebRTC services start.
    step("KorvaCommunicationService::regEventHandler", [] { KorvaCommunicationService::getInstance().regEventHandler(); });
    step("KorvaTimelapsService::startService", [] { KorvaTimelapsService::getInstance().startService(); });
    step("KorvaRTSP::startService", [] { KorvaRTSP::getInstance().startService(); });
    step("SystemTimeManager::startService", [] { RURaDizo::NSQmTools::SystemTimeManager::getInstance().startService(); });
    // The system dump is generated once every earlier step in the start sequence has run.
    step("VktSystemDump::generateSystemDump", [] { VktSystemDump::getInstance().generateSystemDump(); });
    // WebRTC event handlers are registered before the service starts, and at shutdown they are
    // unregistered before it stops.
    step("KorvaWebRTC::RegEventHandlers", [] { KorvaWebRTC::getInstance()->RegEventHandlers(); });
    step("KorvaWebRTC::StartService", [] { KorvaWebRTC::getInstance()->StartService(); });
    // The UART service starts last and also stops last.
    step("UartCommunication::startService", [] { UartCommunication::getInstance().startService(); });

    // The id is taken on the main thread before waiting and copied into the listener, which may
    // run on another thread.
    pthread_t mainThread = pthread_self();
    NS_ZToolKit::QmNoticeCenter::getInstance()->addListener(reinterpret_cast<void*>(12345), "qm_app_exit",
                                                            [mainThread]() { appExitListener(mainThread); });
    PrintI("camera application started");
    waitForExitSignal();
    PrintI("camera application stopping");

    // Stopping follows its own order, not the reverse of starting: the platform device service
    // stops first, while its SD monitor stops only near the end, after WebRTC.
    step("VktPlatformDeviceService::stopService", [] { VktPlatformDeviceService::getInstance().stopService(); });
    step("VktUploadService::stopService", [] { VktUploadService::getInstance().stopService(); });
    step("VktQRRecognizeService::stopService", [] { VktQRRecognizeService::getInstance().stopService(); });
    step("VKTUpgradeService::stopService", [] { VKTUpgradeService::getInstance().stopService(); });
    step("KorvaCommunicationService::stopService", [] { KorvaCommunicationService::getInstance().stopService(); });
    step("KorvaTimelapsService::stopService", [] { KorvaTimelapsService::getInstance().stopService(); });
    step("KorvaRTSP::stopService", [] { KorvaRTSP::getInstance().stopService(); });
    step("SystemTimeManager::stopService", [] { RURaDizo::NSQmTools::SystemTimeManager::getInstance().stopService(); });
    step("KorvaWebRTC::StopService", [] {
        KorvaWebRTC::getInstance()->UnRegEventHandlers();
        KorvaWebRTC::getInstance()->StopService();
    });
    step("VktPlatformDeviceService::stopSdMonitor", [] { VktPlatformDeviceService::getInstance().stopSdMonitor(); });
    step("UartCommunication::stopService", [] { UartCommunication::getInstance().stopService(); });
    return 0;
}
