// The numbers of the commands the agent sends the session programs over the
// session link, for the agent that sends them (agent/power/link_wire.h
// formats the datagram) and the companion that acts on them. The number goes
// out as the datagram's first two digits.
#pragma once

namespace zlv {

inline constexpr int DimCommand = 1;
inline constexpr int MonitorOffCommand = 2;
inline constexpr int StandbyCommand = 3;
inline constexpr int BrightnessCommand = 4;
inline constexpr int HibernateCommand = 5;
inline constexpr int LogoffCommand = 6;
inline constexpr int ShutdownCommand = 7;
inline constexpr int LockCommand = 8;
inline constexpr int TrackingPausedCommand = 9;
inline constexpr int ScreenSaverOffCommand = 10;
inline constexpr int ScreenSaverOnCommand = 11;
inline constexpr int LockAndMonitorOffCommand = 12;
inline constexpr int SessionStandbyCommand = 13;
inline constexpr int SessionHibernateCommand = 14;
inline constexpr int TransferScanCommand = 15;
inline constexpr int NoticeCommand = 16;
inline constexpr int RestartCommand = 17;
inline constexpr int DisableRegistryToolsCommand = 18;
inline constexpr int EnableRegistryToolsCommand = 19;
inline constexpr int ProxyQueryCommand = 20;
inline constexpr int ResetIdleCommand = 21;

}  // namespace zlv
