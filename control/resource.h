// Resource identifiers of the Korvanta control module.
#ifndef KORVANTA_CONTROL_RESOURCE_H
#define KORVANTA_CONTROL_RESOURCE_H

#define IDS_KORVANTA 1
#define IDS_KORVANTA_PPG 2
#define IDS_KORVANTA_PPG_CAPTION 200

#define IDB_KORVANTA 1
#define IDI_ABOUTDLL 1
#define IDD_ABOUTBOX_KORVANTA 1
#define IDD_PROPPAGE_KORVANTA 200

#endif
