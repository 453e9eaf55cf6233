// The USB side of the driver API: descriptors as the device sends them, URBs that a function driver
// submits to the bus driver's physical device object with IOCTL_INTERNAL_USB_SUBMIT_URB, the port
// requests, and the helpers that build select-configuration requests. Only the requests our drivers
// send; not a host controller model.
#pragma once

#include "platform/kernel/wdm.h"

// Internal device-control codes of the USB bus driver's PDO.
inline constexpr ULONG IOCTL_INTERNAL_USB_SUBMIT_URB = 0x220003;     // Argument1: the URB
// Carries no argument. The hub ends the transfers in flight, resets the device and then restores
// its configuration.
inline constexpr ULONG IOCTL_INTERNAL_USB_RESET_PORT = 0x220007;
inline constexpr ULONG IOCTL_INTERNAL_USB_GET_PORT_STATUS = 0x220013;  // Argument1: PULONG port status
// Bits of the port status: a connected and enabled port reads 0x3, an unplugged one 0.
inline constexpr ULONG USBD_PORT_ENABLED = 0x1;
inline constexpr ULONG USBD_PORT_CONNECTED = 0x2;

// Descriptors (packed, as on the wire).
inline constexpr UCHAR USB_DEVICE_DESCRIPTOR_TYPE = 1;
// Also the type at the head of the whole block that FillConfiguration walks to find interfaces and
// endpoints.
inline constexpr UCHAR USB_CONFIGURATION_DESCRIPTOR_TYPE = 2;
inline constexpr UCHAR USB_STRING_DESCRIPTOR_TYPE = 3;
inline constexpr UCHAR USB_INTERFACE_DESCRIPTOR_TYPE = 4;
inline constexpr UCHAR USB_ENDPOINT_DESCRIPTOR_TYPE = 5;

#pragma pack(push, 1)
// The fields lie in wire order without padding, so the hub can copy the device's 18 bytes straight
// into it on a little-endian machine.
struct USB_DEVICE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    UCHAR iManufacturer;
    UCHAR iProduct;
    UCHAR iSerialNumber;
    UCHAR bNumConfigurations;
};
// The size checks fail the build if the packing is lost, which would shift the fields after the
// first gap.
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);
struct USB_CONFIGURATION_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    // Length of the whole block: this descriptor and the interface, endpoint and other descriptors
    // that follow it. Parsing stops here.
    USHORT wTotalLength;
    UCHAR bNumInterfaces;
    // The value sent with SET_CONFIGURATION. Value 0 means un-configured.
    UCHAR bConfigurationValue;
    UCHAR iConfiguration;
    UCHAR bmAttributes;
    // In units of 2 mA on a USB 2.0 device: 50 stands for 100 mA.
    UCHAR MaxPower;
};
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9);
struct USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    // Descriptors with the same interface number but another alternate setting are separate
    // choices, so a lookup has to match both fields.
    UCHAR bAlternateSetting;
    // Leaves out the default pipe. The hub takes at most this many endpoints after the interface
    // descriptor.
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
};
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9);
struct USB_ENDPOINT_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    // Bit 7 is the direction and the low four bits the number: 0x81 is IN endpoint 1, 0x02 is OUT
    // endpoint 2.
    UCHAR bEndpointAddress;
    // The low two bits give the transfer type, numbered as in USBD_PIPE_TYPE.
    UCHAR bmAttributes;
    USHORT wMaxPacketSize;
    UCHAR bInterval;
};
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);
// bLength counts the two header bytes and the UTF-16 text, which has no terminator: five
// characters make 12.
struct USB_STRING_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    // First unit of a text of variable length, so sizeof does not give the descriptor's real size.
    WCHAR bString[1];
};
#pragma pack(pop)
using PUSB_DEVICE_DESCRIPTOR = USB_DEVICE_DESCRIPTOR*;
using PUSB_CONFIGURATION_DESCRIPTOR = USB_CONFIGURATION_DESCRIPTOR*;
using PUSB_INTERFACE_DESCRIPTOR = USB_INTERFACE_DESCRIPTOR*;
using PUSB_ENDPOINT_DESCRIPTOR = USB_ENDPOINT_DESCRIPTOR*;
using PUSB_STRING_DESCRIPTOR = USB_STRING_DESCRIPTOR*;

inline constexpr UCHAR USB_ENDPOINT_DIRECTION_MASK = 0x80;
inline constexpr bool USB_ENDPOINT_DIRECTION_IN(UCHAR address) { return (address & 0x80) != 0; }
inline constexpr USHORT USB_FEATURE_ENDPOINT_STALL = 0;

// Status of a URB.
using USBD_STATUS = LONG;
inline constexpr USBD_STATUS USBD_STATUS_SUCCESS = 0;
// Positive as a signed number, so USBD_SUCCESS accepts it. Check for pending separately where that
// matters.
inline constexpr USBD_STATUS USBD_STATUS_PENDING = 0x40000000;
// Reported by the request that met the stall. Later transfers on the halted pipe get
// USBD_STATUS_ENDPOINT_HALTED without reaching the device.
inline constexpr USBD_STATUS USBD_STATUS_STALL_PID = static_cast<LONG>(0xC0000004u);
inline constexpr USBD_STATUS USBD_STATUS_DEV_NOT_RESPONDING = static_cast<LONG>(0xC0000005u);
inline constexpr USBD_STATUS USBD_STATUS_ENDPOINT_HALTED = static_cast<LONG>(0xC0000030u);
inline constexpr USBD_STATUS USBD_STATUS_INVALID_URB_FUNCTION = static_cast<LONG>(0x80000200u);
inline constexpr USBD_STATUS USBD_STATUS_INVALID_PARAMETER = static_cast<LONG>(0x80000300u);
inline constexpr USBD_STATUS USBD_STATUS_INVALID_PIPE_HANDLE = static_cast<LONG>(0x80000600u);
inline constexpr USBD_STATUS USBD_STATUS_TIMEOUT = static_cast<LONG>(0xC0006000u);
inline constexpr USBD_STATUS USBD_STATUS_DEVICE_GONE = static_cast<LONG>(0xC0007000u);
inline constexpr USBD_STATUS USBD_STATUS_CANCELED = static_cast<LONG>(0xC0010000u);
inline constexpr USBD_STATUS USBD_STATUS_XACT_ERROR = static_cast<LONG>(0xC0000011u);
// Error codes have the top bit set and so are negative as a LONG: 0xC0000004 fails the test, 0
// passes.
inline constexpr bool USBD_SUCCESS(USBD_STATUS status) { return status >= 0; }

using USBD_PIPE_HANDLE = PVOID;
using USBD_CONFIGURATION_HANDLE = PVOID;
using USBD_INTERFACE_HANDLE = PVOID;

// The numbers must match the low two bits of an endpoint's bmAttributes, because the hub casts one
// to the other.
enum USBD_PIPE_TYPE { UsbdPipeTypeControl = 0, UsbdPipeTypeIsochronous = 1, UsbdPipeTypeBulk = 2, UsbdPipeTypeInterrupt = 3 };

struct USBD_PIPE_INFORMATION {
    USHORT MaximumPacketSize;
    UCHAR EndpointAddress;
    UCHAR Interval;
    USBD_PIPE_TYPE PipeType;
    // Filled in by the bus driver and named by later pipe requests. It becomes invalid when a
    // configuration is selected again.
    USBD_PIPE_HANDLE PipeHandle;
    ULONG MaximumTransferSize;
    ULONG PipeFlags;
};
using PUSBD_PIPE_INFORMATION = USBD_PIPE_INFORMATION*;

// One interface of a select-configuration request: the caller names it, the bus driver fills in
// the handles and the pipes. Length covers NumberOfPipes entries of Pipes.
struct USBD_INTERFACE_INFORMATION {
    // Set by the caller, in bytes. It bounds the pipes that may be written and gives the distance
    // to the next interface entry.
    USHORT Length;
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR Reserved;
    USBD_INTERFACE_HANDLE InterfaceHandle;
    // Written by the hub from the endpoints it found in the descriptor.
    ULONG NumberOfPipes;
    USBD_PIPE_INFORMATION Pipes[1];
};
using PUSBD_INTERFACE_INFORMATION = USBD_INTERFACE_INFORMATION*;
// One pipe entry is already part of the struct, hence pipes - 1. With 8-byte pointers and a 4-byte
// ULONG, 3 pipes give 48 + 24 * 2 = 96 bytes. For 0 pipes the unsigned wrap cancels out in the
// cast and leaves 24, the part before Pipes.
inline constexpr ULONG GET_USBD_INTERFACE_SIZE(ULONG pipes) {
    return static_cast<ULONG>(sizeof(USBD_INTERFACE_INFORMATION) + sizeof(USBD_PIPE_INFORMATION) * (pipes - 1));
}

struct USBD_INTERFACE_LIST_ENTRY {
    PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
    PUSBD_INTERFACE_INFORMATION Interface;
};
using PUSBD_INTERFACE_LIST_ENTRY = USBD_INTERFACE_LIST_ENTRY*;

// URB functions.
inline constexpr USHORT URB_FUNCTION_SELECT_CONFIGURATION = 0x0000;
inline constexpr USHORT URB_FUNCTION_ABORT_PIPE = 0x0002;
inline constexpr USHORT URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER = 0x0009;
inline constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE = 0x000B;
// The set and clear codes must stay in the order device, interface, endpoint: the hub gets the
// recipient by subtraction, as in 0x000F - 0x000D = 2 for an endpoint.
inline constexpr USHORT URB_FUNCTION_SET_FEATURE_TO_DEVICE = 0x000D;
inline constexpr USHORT URB_FUNCTION_SET_FEATURE_TO_INTERFACE = 0x000E;
inline constexpr USHORT URB_FUNCTION_SET_FEATURE_TO_ENDPOINT = 0x000F;
inline constexpr USHORT URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE = 0x0010;
inline constexpr USHORT URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE = 0x0011;
inline constexpr USHORT URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT = 0x0012;
// The same order matters here, and the class codes must stay above the vendor codes, because the
// hub tells the two apart with one comparison.
inline constexpr USHORT URB_FUNCTION_VENDOR_DEVICE = 0x0017;
inline constexpr USHORT URB_FUNCTION_VENDOR_INTERFACE = 0x0018;
inline constexpr USHORT URB_FUNCTION_VENDOR_ENDPOINT = 0x0019;
inline constexpr USHORT URB_FUNCTION_CLASS_DEVICE = 0x001A;
inline constexpr USHORT URB_FUNCTION_CLASS_INTERFACE = 0x001B;
inline constexpr USHORT URB_FUNCTION_CLASS_ENDPOINT = 0x001C;
inline constexpr USHORT URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL = 0x001E;
inline constexpr USHORT URB_FUNCTION_RESET_PIPE = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;

// Transfer flags.
inline constexpr ULONG USBD_TRANSFER_DIRECTION_OUT = 0x0;
// Decides the direction of class and vendor requests. For bulk and interrupt transfers the hub
// goes by the pipe's endpoint address instead.
inline constexpr ULONG USBD_TRANSFER_DIRECTION_IN = 0x1;
inline constexpr ULONG USBD_SHORT_TRANSFER_OK = 0x2;

struct URB;

// Stands first in each request struct, so Function can be read through UrbHeader before the kind
// of request is known.
struct URB_HEADER {
    USHORT Length;
    USHORT Function;
    USBD_STATUS Status;
    PVOID UsbdDeviceHandle;
    ULONG UsbdFlags;
};

// The interface entries run on past the struct, and Hdr.Length must cover them too, because the
// hub stops reading there.
struct URB_SELECT_CONFIGURATION {
    URB_HEADER Hdr;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;  // nullptr: un-configure
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;  // the first of the interfaces; the others follow it
};

struct URB_PIPE_REQUEST {
    URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG Reserved;
};

struct URB_BULK_OR_INTERRUPT_TRANSFER {
    URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;  // in: the length asked for; out: the length moved
    PVOID TransferBuffer;
    // Used when TransferBuffer is null. If both are given, the plain pointer wins.
    PMDL TransferBufferMDL;
    URB* UrbLink;
};

// Up to the link the fields lie as in URB_CONTROL_VENDOR_OR_CLASS_REQUEST, with Reserved0 in the
// place of TransferFlags. The hub's Finish writes the result through that other struct, so change
// both together.
struct URB_CONTROL_DESCRIPTOR_REQUEST {
    URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    URB* UrbLink;
    USHORT Reserved1;
    UCHAR Index;
    UCHAR DescriptorType;
    USHORT LanguageId;
    USHORT Reserved2;
};

struct URB_CONTROL_FEATURE_REQUEST {
    URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved2;
    ULONG Reserved3;
    PVOID Reserved4;
    PMDL Reserved5;
    URB* UrbLink;
    USHORT Reserved0;
    USHORT FeatureSelector;
    // The interface number or the endpoint address, whichever the function's recipient calls for.
    USHORT Index;
    USHORT Reserved1;
};

struct URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
    URB_HEADER Hdr;
    PVOID Reserved;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    URB* UrbLink;
    // Combined by OR into the setup packet's request type, so bits set here can alter its
    // direction, type or recipient.
    UCHAR RequestTypeReservedBits;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Reserved1;
};

// Function selects the member in use. A select-configuration request can need more memory than
// sizeof(URB), since further interfaces follow the first.
struct URB {
    union {
        URB_HEADER UrbHeader;
        URB_SELECT_CONFIGURATION UrbSelectConfiguration;
        URB_PIPE_REQUEST UrbPipeRequest;
        URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
        URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
        URB_CONTROL_FEATURE_REQUEST UrbControlFeatureRequest;
        URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
    };
};
using PURB = URB*;

// Valid at the stack location of a driver that was sent IOCTL_INTERNAL_USB_SUBMIT_URB. For other
// codes Argument1 has another meaning.
inline PURB URB_FROM_IRP(PIRP irp) {
    return static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
}

// Request builders, filling in the fields as their namesakes do.
inline void UsbBuildGetDescriptorRequest(PURB urb, USHORT length, UCHAR descriptorType, UCHAR index,
                                         USHORT languageId, PVOID transferBuffer, PMDL transferBufferMdl,
                                         ULONG transferBufferLength, PURB link) {
    // The builders set just the fields they are given. Status and reserved fields keep their old
    // contents, so zero a new URB first.
    urb->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    urb->UrbHeader.Length = length;
    urb->UrbControlDescriptorRequest.TransferBufferLength = transferBufferLength;
    urb->UrbControlDescriptorRequest.TransferBufferMDL = transferBufferMdl;
    urb->UrbControlDescriptorRequest.TransferBuffer = transferBuffer;
    urb->UrbControlDescriptorRequest.DescriptorType = descriptorType;
    urb->UrbControlDescriptorRequest.Index = index;
    urb->UrbControlDescriptorRequest.LanguageId = languageId;
    urb->UrbControlDescriptorRequest.UrbLink = link;
}
inline void UsbBuildInterruptOrBulkTransferRequest(PURB urb, USHORT length, USBD_PIPE_HANDLE pipe, PVOID buffer,
                                                   PMDL bufferMdl, ULONG bufferLength, ULONG flags, PURB link) {
    urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    urb->UrbHeader.Length = length;
    urb->UrbBulkOrInterruptTransfer.PipeHandle = pipe;
    // Overwritten on completion with the length moved, so set it again before using the URB a
    // second time.
    urb->UrbBulkOrInterruptTransfer.TransferBufferLength = bufferLength;
    urb->UrbBulkOrInterruptTransfer.TransferBufferMDL = bufferMdl;
    urb->UrbBulkOrInterruptTransfer.TransferBuffer = buffer;
    urb->UrbBulkOrInterruptTransfer.TransferFlags = flags;
    urb->UrbBulkOrInterruptTransfer.UrbLink = link;
}
inline void UsbBuildSelectConfigurationRequest(PURB urb, USHORT length,
                                               PUSB_CONFIGURATION_DESCRIPTOR configuration) {
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    // Must cover the interface entries as well. The caller fills those in separately, before
    // submitting.
    urb->UrbHeader.Length = length;
    urb->UrbSelectConfiguration.ConfigurationDescriptor = configuration;
}
// Abort or reset of one pipe (URB_FUNCTION_ABORT_PIPE, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL).
inline void UsbBuildPipeRequest(PURB urb, USHORT function, USBD_PIPE_HANDLE pipe) {
    urb->UrbHeader.Function = function;
    urb->UrbHeader.Length = sizeof(URB_PIPE_REQUEST);
    urb->UrbPipeRequest.PipeHandle = pipe;
}
// Has no data stage, so the fixed struct size serves as the length.
inline void UsbBuildFeatureRequest(PURB urb, USHORT function, USHORT featureSelector, USHORT index, PURB link) {
    urb->UrbHeader.Function = function;
    urb->UrbHeader.Length = sizeof(URB_CONTROL_FEATURE_REQUEST);
    urb->UrbControlFeatureRequest.FeatureSelector = featureSelector;
    urb->UrbControlFeatureRequest.Index = index;
    urb->UrbControlFeatureRequest.UrbLink = link;
}
inline void UsbBuildVendorRequest(PURB urb, USHORT function, USHORT length, ULONG flags, UCHAR reservedBits,
                                  UCHAR request, USHORT value, USHORT index, PVOID buffer, PMDL bufferMdl,
                                  ULONG bufferLength, PURB link) {
    urb->UrbHeader.Function = function;
    urb->UrbHeader.Length = length;
    urb->UrbControlVendorClassRequest.TransferBufferLength = bufferLength;
    urb->UrbControlVendorClassRequest.TransferBufferMDL = bufferMdl;
    urb->UrbControlVendorClassRequest.TransferBuffer = buffer;
    // The type and recipient come from the function code. This argument just adds bits to them.
    urb->UrbControlVendorClassRequest.RequestTypeReservedBits = reservedBits;
    urb->UrbControlVendorClassRequest.Request = request;
    urb->UrbControlVendorClassRequest.Value = value;
    urb->UrbControlVendorClassRequest.Index = index;
    urb->UrbControlVendorClassRequest.TransferFlags = flags;
    urb->UrbControlVendorClassRequest.UrbLink = link;
}

// The interface descriptor of that number and alternate setting (-1: any) in a whole configuration
// descriptor, searched from `start`; nullptr when none.
KV_KERNEL_API PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR configuration, PVOID start, LONG interfaceNumber, LONG alternateSetting,
    LONG interfaceClass, LONG interfaceSubClass, LONG interfaceProtocol);
// A select-configuration URB for the interfaces of the list (which ends with a null descriptor); each
// list entry's Interface is pointed into the URB. Pool memory: the caller frees it with ExFreePool.
KV_KERNEL_API PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR configuration,
                                                     PUSBD_INTERFACE_LIST_ENTRY interfaceList);
