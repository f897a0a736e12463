# Tests of paced readers, far logins and churns that run for many seconds, mostly waiting on their
# clients' links: one at a time, started first (their cost), each beside the other tests, which
# they leave most of the machine to.
set_tests_properties(
  SendQueueBounds.ALoginFromFarAwayGetsAChannelListLongerThanAClientMayOtherwiseHaveWaiting
  SendQueueBounds.OverABoundClientsThatTookNothingForLongestGoBeforeALoginTakingItsAnswer
  SendQueueBounds.ReadersOnAnOrdinaryLinkAreNotGivenUpForWhatClientsWithinTheirBudgetsSendTogether
  wrap:SendQueueBounds.ALoginFromFarAwayGetsAChannelListLongerThanAClientMayOtherwiseHaveWaiting
  wrap:SendQueueBounds.OverABoundClientsThatTookNothingForLongestGoBeforeALoginTakingItsAnswer
  wrap:SendQueueBounds.ReadersOnAnOrdinaryLinkAreNotGivenUpForWhatClientsWithinTheirBudgetsSendTogether
  PROPERTIES RESOURCE_LOCK paced_readers COST 1000)
# Its readers' and login's waits are read off the real clock against each other: alone.
set_tests_properties(FanOutPolicy.OverTwiceTheBoundReadersThatTakeATrickleGoBeforeAFarLoginTakingItsAnswer
  PROPERTIES RUN_SERIAL TRUE)
set_tests_properties(
  FanOutPolicy.OverTheBoundStalledLoginsGoBeforeAFarLoginThatTakes
  FanOutPolicy.AChurnOfLoginsWithLongAwayMessagesDoesNotCostAnOrdinaryReaderItsConnection
  wrap:FanOutPolicy.OverTheBoundStalledLoginsGoBeforeAFarLoginThatTakes
  PROPERTIES RESOURCE_LOCK paced_readers COST 1000)
