// The system event service.
#pragma once

int sysevent_init(int count);
