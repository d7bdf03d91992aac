// When method events reach the agent: every thread start switches them on for all
// threads; a Thread start's return and a notify's return switch them off again.
#pragma once

// Method entry first, then method exit, at the global level; results are not looked
// at. The caller holds the agent lock.
void switchMethodEvents(bool on);
