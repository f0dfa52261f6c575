// The BTK access-control web service (a WCF service, SOAP 1.1,
// document/literal) as far as the door server uses it: the controller list,
// the doors of a controller, remote door commands and the state of a door.
// soapcpp2 makes the client of the plugin and the server of the test
// simulator from this one description. The generated code lives in the C++
// namespace btk, so that the plugin and a simulator in one process keep
// apart; gSOAP's run time reaches only the shared env (btk_soapenv.h).

namespace btk {

//gsoap btk2 service name: BTK
//gsoap btk2 service namespace: http://tempuri.org/
//gsoap btk2 service style: document
//gsoap btk2 service encoding: literal
//gsoap btk2 schema namespace: http://tempuri.org/
//gsoap btk2 schema elementForm: qualified
//gsoap btk2 schema attributeForm: unqualified

//gsoap btk3 schema namespace: http://schemas.microsoft.com/2003/10/Serialization/

//gsoap btk4 schema namespace: http://schemas.datacontract.org/2004/07/SKEPS.WCF.WCommon.DASData.Data
//gsoap btk4 schema elementForm: qualified
//gsoap btk4 schema attributeForm: unqualified

//gsoap btk5 schema namespace: http://schemas.microsoft.com/2003/10/Serialization/Arrays

#import "stlvector.h"

// ---- data contracts -------------------------------------------------------

class btk4__WDASControllerViewData {
 public:
  std::string *AreaID 0;
  std::string *AreaName 0;
  std::string *ControllerAddress 0;
  std::string *ControllerID 0;
  std::string *ControllerName 0;
  int *ControllerNo 0;
};

class btk4__ArrayOfWDASControllerViewData {
 public:
  std::vector<btk4__WDASControllerViewData *> WDASControllerViewData 0;
};

class btk4__WDASDoorData {
 public:
  std::string *DoorFloorID 0;
  std::string *DoorFloorName 0;
  int *DoorFloorNo 0;
  std::string *DoorNo 0;
};

class btk4__ArrayOfWDASDoorData {
 public:
  std::vector<btk4__WDASDoorData *> WDASDoorData 0;
};

// ---- operation messages ---------------------------------------------------

class _btk2__GetControllerDatas {
 public:
};

class _btk2__GetControllerDatasResponse {
 public:
  btk4__ArrayOfWDASControllerViewData *GetControllerDatasResult 0;
};

class _btk2__GetDoorDatasByControllerID {
 public:
  std::string *controllerId 0;
};

class _btk2__GetDoorDatasByControllerIDResponse {
 public:
  btk4__ArrayOfWDASDoorData *GetDoorDatasByControllerIDResult 0;
};

class _btk2__AddRemoteOpen {
 public:
  std::string *ControllerID 0;
  std::string *DoorNo 0;
  std::string *DeviceType 0;
  std::string *RemoteAction 0;
  std::string *Operator 0;
  std::string *ModuleName 0;
};

class _btk2__AddRemoteOpenResponse {
 public:
  bool *AddRemoteOpenResult 0;
};

class _btk2__GetDeviceStatusByDeviceID {
 public:
  std::string *DeviceID 0;
};

class _btk2__GetDeviceStatusByDeviceIDResponse {
 public:
  std::string *GetDeviceStatusByDeviceIDResult 0;
};

// ---- operations -----------------------------------------------------------

//gsoap btk2 service method-style: GetControllerDatas document
//gsoap btk2 service method-encoding: GetControllerDatas literal
//gsoap btk2 service method-action: GetControllerDatas http://tempuri.org/IDASController/GetControllerDatas
int __btk2__GetControllerDatas(_btk2__GetControllerDatas *btk2__GetControllerDatas,
                               _btk2__GetControllerDatasResponse &btk2__GetControllerDatasResponse);

//gsoap btk2 service method-style: GetDoorDatasByControllerID document
//gsoap btk2 service method-encoding: GetDoorDatasByControllerID literal
//gsoap btk2 service method-action: GetDoorDatasByControllerID http://tempuri.org/IDASController/GetDoorDatasByControllerID
int __btk2__GetDoorDatasByControllerID(
    _btk2__GetDoorDatasByControllerID *btk2__GetDoorDatasByControllerID,
    _btk2__GetDoorDatasByControllerIDResponse &btk2__GetDoorDatasByControllerIDResponse);

//gsoap btk2 service method-style: AddRemoteOpen document
//gsoap btk2 service method-encoding: AddRemoteOpen literal
//gsoap btk2 service method-action: AddRemoteOpen http://tempuri.org/IRemoteOpen/AddRemoteOpen
int __btk2__AddRemoteOpen(_btk2__AddRemoteOpen *btk2__AddRemoteOpen,
                          _btk2__AddRemoteOpenResponse &btk2__AddRemoteOpenResponse);

//gsoap btk2 service method-style: GetDeviceStatusByDeviceID document
//gsoap btk2 service method-encoding: GetDeviceStatusByDeviceID literal
//gsoap btk2 service method-action: GetDeviceStatusByDeviceID http://tempuri.org/IDeviceStatus/GetDeviceStatusByDeviceID
int __btk2__GetDeviceStatusByDeviceID(
    _btk2__GetDeviceStatusByDeviceID *btk2__GetDeviceStatusByDeviceID,
    _btk2__GetDeviceStatusByDeviceIDResponse &btk2__GetDeviceStatusByDeviceIDResponse);

}  // namespace btk
