#pragma once

#include <cstdint>

#include "comm/LrcpPacket.h"

// The transport functions: one communication handler per link kind, the
// active-handler choice, and one command payload sent as an LRCP packet.
// Opens and closes run under the global lock taken by the connection
// exports. Results are LIREX_RC values.

int32_t KrOpenSerialPortByName(const char* portName, int32_t baudRate);
int32_t KrOpenSerialPort(int32_t comNumber, int32_t baudRate);  // n -> /dev/ttyS(n-1)
int32_t KrCloseSerialPort();
int32_t KrOpenUsbPort();
int32_t KrCloseUsbPort();
int32_t KrOpenBTHSocket(const wchar_t* address, void* context);
int32_t KrCloseBTHSocket();
int32_t KrOpenUDPPort(const char* address);
int32_t KrCloseUdpPort();

// Fills payload bytes 0..2 (identifier pair, sequence), drains stale
// replies, prints the payload and sends it over the active link.
int32_t KrSendMsg(uint8_t commandId, uint8_t* payload, uint16_t length, uint8_t destId);
// Takes one reply into `packet` (caller buffer, capacity in payloadLen),
// up to `attempts` bounded queue waits.
int32_t KrRemoveMsg(LrcpPacket* packet, int32_t attempts);

// Closes every handler still open (library unload, and tests).
void KrCloseAllHandlers();
