// Every fixed attribute of the object model's classes, as an X-macro list
// X(attributeName, CapitalisedName). BaseObject turns each entry into the
// accessor pair getX/setX; an accessor used on an object whose class lacks the
// attribute throws TypeError. The classes' own tables (classes_*.cpp) say
// which class has which attribute and how its setter converts the value.
#pragma once

// Applies the macro passed as X to each entry, so one list can serve several expansions. Both
// spellings are given because the preprocessor cannot capitalise a letter when it pastes an
// accessor name. A name shared by several classes, such as clientId, is listed once; a repeat
// would declare the same accessors twice. Names that differ in case are separate attributes:
// lastSeen yields getLastSeen, lastseen yields getLastseen. A new fixed attribute needs an entry
// here besides its class table, or it gets no accessor pair. Each line but the last must end in a
// backslash.
#define ZUVO_OBJECT_ATTRIBUTES(X)                                                                     \
  X(id, Id) X(description, Description) X(notes, Notes) X(hardwareAddress, HardwareAddress)           \
  X(ipAddress, IpAddress) X(inventoryNumber, InventoryNumber) X(systemUUID, SystemUUID)               \
  X(zuvoHostKey, ZuvoHostKey) X(oneTimePassword, OneTimePassword) X(created, Created)                 \
  X(lastSeen, LastSeen) X(depotLocalUrl, DepotLocalUrl) X(depotRemoteUrl, DepotRemoteUrl)             \
  X(depotWebdavUrl, DepotWebdavUrl) X(repositoryLocalUrl, RepositoryLocalUrl)                         \
  X(repositoryRemoteUrl, RepositoryRemoteUrl) X(networkAddress, NetworkAddress)                       \
  X(maxBandwidth, MaxBandwidth) X(isMasterDepot, IsMasterDepot) X(masterDepotId, MasterDepotId)       \
  X(workbenchLocalUrl, WorkbenchLocalUrl) X(workbenchRemoteUrl, WorkbenchRemoteUrl)                   \
  X(lastLogin, LastLogin) X(mfaState, MfaState) X(otpSecret, OtpSecret) X(passwordHash, PasswordHash) \
  X(encryptedPassword, EncryptedPassword) X(tokenHash, TokenHash) X(groups, Groups)                   \
  X(possibleValues, PossibleValues) X(defaultValues, DefaultValues) X(editable, Editable)             \
  X(multiValue, MultiValue) X(configId, ConfigId) X(objectId, ObjectId) X(values, Values)             \
  X(productVersion, ProductVersion) X(packageVersion, PackageVersion) X(name, Name)                   \
  X(licenseRequired, LicenseRequired) X(setupScript, SetupScript) X(uninstallScript, UninstallScript) \
  X(updateScript, UpdateScript) X(alwaysScript, AlwaysScript) X(onceScript, OnceScript)               \
  X(customScript, CustomScript) X(userLoginScript, UserLoginScript) X(priority, Priority)             \
  X(advice, Advice) X(changelog, Changelog) X(productClassIds, ProductClassIds)                       \
  X(windowsSoftwareIds, WindowsSoftwareIds) X(pxeConfigTemplate, PxeConfigTemplate)                   \
  X(productId, ProductId) X(propertyId, PropertyId) X(productAction, ProductAction)                   \
  X(requiredProductId, RequiredProductId) X(requiredProductVersion, RequiredProductVersion)           \
  X(requiredPackageVersion, RequiredPackageVersion) X(requiredAction, RequiredAction)                 \
  X(requiredInstallationStatus, RequiredInstallationStatus) X(requirementType, RequirementType)       \
  X(productType, ProductType) X(depotId, DepotId) X(locked, Locked) X(clientId, ClientId)             \
  X(targetConfiguration, TargetConfiguration) X(installationStatus, InstallationStatus)               \
  X(actionRequest, ActionRequest) X(lastAction, LastAction) X(actionProgress, ActionProgress)         \
  X(actionResult, ActionResult) X(modificationTime, ModificationTime) X(actionSequence, ActionSequence) \
  X(parentGroupId, ParentGroupId) X(groupType, GroupType) X(groupId, GroupId) X(partner, Partner)     \
  X(conclusionDate, ConclusionDate) X(notificationDate, NotificationDate)                             \
  X(expirationDate, ExpirationDate) X(licenseContractId, LicenseContractId)                           \
  X(maxInstallations, MaxInstallations) X(boundToHost, BoundToHost) X(productIds, ProductIds)         \
  X(version, Version) X(subVersion, SubVersion) X(language, Language) X(architecture, Architecture)   \
  X(licensePoolId, LicensePoolId) X(softwareLicenseId, SoftwareLicenseId) X(licenseKey, LicenseKey)   \
  X(windowsSoftwareId, WindowsSoftwareId) X(windowsDisplayName, WindowsDisplayName)                   \
  X(windowsDisplayVersion, WindowsDisplayVersion) X(installSize, InstallSize)                         \
  X(isOperatingSystem, IsOperatingSystem) X(uninstallString, UninstallString)                         \
  X(binaryName, BinaryName) X(firstseen, Firstseen) X(lastseen, Lastseen) X(state, State)             \
  X(usageFrequency, UsageFrequency) X(lastUsed, LastUsed) X(hardwareClass, HardwareClass)             \
  X(hostId, HostId)
