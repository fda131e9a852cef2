-- Toggles the current track's loved mark.
-- The loved mark by its four-letter code, the same on releases that call it
-- "loved" and on those that call it "favorited".
if application "Music" is not running then
	error "Music got an error: Application isn't running." number -600
end if
tell application "Music"
	set theTrack to current track
	set «class pLov» of theTrack to not («class pLov» of theTrack)
end tell
