-- Music's state as a record of texts, the labels and values the plugin
-- reads: "true" or "false" for shuffle, the current track's loved mark and
-- repeat; the player state's four-letter code ("kPSP" playing, "kPSp"
-- paused, "kPSS" stopped, "kPSF" and "kPSR" while seeking); the current
-- track's identifier, artist and name ("" when there is no current track).
-- Every comparison is made here, so that no raw constant reaches the plugin.
if application "Music" is not running then
	error "Music got an error: Application isn't running." number -600
end if
set stateCode to "kPSS"
set shuffleText to "false"
set repeatText to "false"
set lovedText to "false"
set trackIdText to ""
set artistText to ""
set nameText to ""
tell application "Music"
	set currentState to player state
	if currentState is playing then
		set stateCode to "kPSP"
	else if currentState is paused then
		set stateCode to "kPSp"
	else if currentState is fast forwarding then
		set stateCode to "kPSF"
	else if currentState is rewinding then
		set stateCode to "kPSR"
	end if
	if shuffle enabled then set shuffleText to "true"
	if song repeat is not off then set repeatText to "true"
	-- With nothing loaded there is no current track (-1728): the track's
	-- texts stay "".
	try
		set theTrack to current track
		set trackIdText to my textOf(persistent ID of theTrack)
		set artistText to my textOf(artist of theTrack)
		set nameText to my textOf(name of theTrack)
		-- The loved mark is "loved" on some releases and "favorited" on
		-- later ones; its four-letter code is the same on both.
		if «class pLov» of theTrack is true then set lovedText to "true"
	end try
end tell
return {isShuffling:shuffleText, isLoved:lovedText, isRepeating:repeatText, state:stateCode, trackID:trackIdText, trackArtist:artistText, trackName:nameText}

-- A track property as text; a missing one is "".
on textOf(theValue)
	if theValue is missing value then return ""
	return theValue as text
end textOf
