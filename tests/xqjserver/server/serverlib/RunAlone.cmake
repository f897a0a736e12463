# Tests that load the machine for many seconds (thousands of channels, bursts of long updates to
# paced readers) run alone, so that they neither slow the others past their bounds nor are slowed.
set_tests_properties(
  SendQueueBounds.ALoginFromFarAwayGetsAChannelListLongerThanAClientMayOtherwiseHaveWaiting
  SendQueueBounds.OverABoundClientsThatTookNothingForLongestGoBeforeALoginTakingItsAnswer
  SendQueueBounds.ReadersOnAnOrdinaryLinkAreNotGivenUpForWhatClientsWithinTheirBudgetsSendTogether
  PROPERTIES RUN_SERIAL TRUE)
